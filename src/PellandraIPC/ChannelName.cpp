/*
 * Decides whether a channel name can be used and gives the first reason why not. The length limit
 * comes from the platform's endpoint path limit, so it can differ between systems.
 */
#include "PellandraIPC/ChannelName.h"

#include "PellandraIPC.h"
#include "platform/platform.h"

#include <cstring>

namespace pellandra {
namespace {

// The endpoint's path around the channel name: "/tmp/" and ".ipc".
constexpr std::size_t endpointPathOverhead = sizeof("/tmp/.ipc") - 1;

} // namespace

std::size_t maximumChannelNameLength() {
    // The overhead is 9 bytes, so a path limit of 107 would leave 98 for the name.
    return platform::maximumLocalEndpointPathLength() - endpointPathOverhead;
}

std::optional<ChannelRefusal> checkChannelName(const char *channel) {
    // Must come first, since the checks below read the string.
    if (channel == nullptr) {
        return ChannelRefusal{PELLANDRA_RESULT_CHANNEL_ABSENT, "is absent"};
    }
    if (platform::containsPathSeparator(channel)) {
        return ChannelRefusal{PELLANDRA_RESULT_CHANNEL_HAS_SEPARATOR, "holds a path separator"};
    }
    const std::size_t limit = maximumChannelNameLength();
    // Counts bytes, not characters; a name of exactly the limit passes.
    if (std::strlen(channel) > limit) {
        return ChannelRefusal{PELLANDRA_RESULT_CHANNEL_TOO_LONG, "is longer than the " +
                                                                     std::to_string(limit) +
                                                                     " bytes an endpoint allows"};
    }
    if (!platform::isValidUtf8(channel)) {
        return ChannelRefusal{PELLANDRA_RESULT_CHANNEL_NOT_UTF8, "is not valid UTF-8"};
    }
    return std::nullopt;
}

} // namespace pellandra
