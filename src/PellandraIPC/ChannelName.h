// Which channel names can be used: the one answer that senders, receivers and
// the pellandra command give.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace pellandra {

// Why a channel name cannot be used.
struct ChannelRefusal {
    int result;          // the PELLANDRA_RESULT_ constant
    std::string problem; // for the log line: "holds a path separator", ...
};

// Nothing when the name can be used. A name that holds a path separator would
// make the endpoint a socket file outside /tmp; one too long for the local
// endpoint's path could never be bound; one that is not UTF-8 would share its
// lock names with other names, whose invalid bytes convert alike.
std::optional<ChannelRefusal> checkChannelName(const char *channel);

// The longest channel name, in bytes, whose endpoint path the local endpoints
// of this system can bind.
std::size_t maximumChannelNameLength();

} // namespace pellandra
