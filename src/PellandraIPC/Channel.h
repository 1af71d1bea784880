// What a sender and a receiver share about a channel: which names can be
// used, and the lines that carry the channel name in their head.
#pragma once

#include "Tool/NamedLock.h"

#include <cstdint>
#include <optional>
#include <string>

namespace pellandra {

// Why a channel name cannot be used.
struct ChannelRefusal {
    int result;          // the PELLANDRA_RESULT_ constant
    std::string problem; // for the log line: "holds a path separator", ...
};

// What both sides derive from a channel name: the endpoint address and the
// names of the three locks.
struct ChannelNames {
    WideText existLock;
    WideText readyLock;
    WideText senderLock;
    EndpointAddress endpoint;
};

ChannelNames nameChannel(const char *channel);

// Nothing when the name can be used. A name that holds a path separator would
// make the endpoint a socket file outside /tmp; one too long for the local
// endpoint's path could never be bound; one that is not UTF-8 would share its
// lock names with other names, whose invalid bytes convert alike.
std::optional<ChannelRefusal> checkChannelName(const char *channel);

// The warning line of a refused name; `who` is "To:" or "Receiver:".
void logChannelRefused(const char *channel, const ChannelRefusal &refusal, const char *who);

} // namespace pellandra
