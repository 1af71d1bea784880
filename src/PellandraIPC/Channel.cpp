#include "PellandraIPC/Channel.h"

#include "Message/Digest.h"
#include "PellandraIPC.h"
#include "Tool/Log.h"
#include "platform/platform.h"

#include <cstring>

namespace pellandra {
namespace {

// The endpoint's path around the channel name: "/tmp/" and ".ipc".
constexpr std::size_t endpointPathOverhead = sizeof("/tmp/.ipc") - 1;

} // namespace

ChannelNames nameChannel(const char *channel) {
    ChannelNames names;
    names.existLock = buildLockName(existLockPrefix, channel);
    names.readyLock = buildLockName(readyLockPrefix, channel);
    const OwnedText channelDigest = digestText(channel);
    names.senderLock = buildLockName(senderLockPrefix, channelDigest.get());
    names.endpoint = buildEndpointAddress(channel);
    return names;
}

std::optional<ChannelRefusal> checkChannelName(const char *channel) {
    if (channel == nullptr) {
        return ChannelRefusal{PELLANDRA_RESULT_CHANNEL_ABSENT, "is absent"};
    }
    if (platform::containsPathSeparator(channel)) {
        return ChannelRefusal{PELLANDRA_RESULT_CHANNEL_HAS_SEPARATOR, "holds a path separator"};
    }
    const std::size_t limit = platform::maximumLocalEndpointPathLength();
    if (std::strlen(channel) + endpointPathOverhead > limit) {
        return ChannelRefusal{PELLANDRA_RESULT_CHANNEL_TOO_LONG,
                              "is longer than the " + std::to_string(limit - endpointPathOverhead) +
                                  " bytes an endpoint allows"};
    }
    if (!isValidUtf8(channel)) {
        return ChannelRefusal{PELLANDRA_RESULT_CHANNEL_NOT_UTF8, "is not valid UTF-8"};
    }
    return std::nullopt;
}

void logChannelRefused(const char *channel, const ChannelRefusal &refusal, const char *who) {
    const std::string line = std::string(who) + " channel name " + refusal.problem + ": refused";
    // The head of an unusable name would carry its bytes into the log.
    if (channel == nullptr || refusal.result == PELLANDRA_RESULT_CHANNEL_NOT_UTF8) {
        logCutLine(logWarning, "IPC channel: ", line);
        return;
    }
    logChannelLine(logWarning, channel, "[%s] ", line);
}

} // namespace pellandra
