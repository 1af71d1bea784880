#include "PellandraIPC/Channel.h"

#include "PellandraIPC.h"
#include "Tool/Log.h"
#include "platform/platform.h"

#include <cstring>

namespace pellandra {
namespace {

// The endpoint's path around the channel name: "/tmp/" and ".ipc".
constexpr std::size_t endpointPathOverhead = sizeof("/tmp/.ipc") - 1;

} // namespace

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
    if (!platform::isValidUtf8(channel)) {
        return ChannelRefusal{PELLANDRA_RESULT_CHANNEL_NOT_UTF8, "is not valid UTF-8"};
    }
    return std::nullopt;
}

void logChannelRefused(const char *channel, const ChannelRefusal &refusal, const char *who) {
    formatData("%s channel name %s: refused", who, refusal.problem.c_str());
    // The head of an unusable name would carry its bytes into the log.
    if (channel == nullptr || refusal.result == PELLANDRA_RESULT_CHANNEL_NOT_UTF8) {
        logWarning("IPC channel: ", logDataBuffer);
        return;
    }
    formatHead("[%s] ", channel);
    logWarning(logHeadBuffer, logDataBuffer);
}

void logChannelLine(void (*line)(const char *, const char *), const char *channel, const char *head,
                    const char *data) {
    formatHead(head, channel);
    formatData("%s", data != nullptr ? data : "");
    line(logHeadBuffer, logDataBuffer);
}

void logChannelNumber(const char *channel, const char *head, std::int32_t number) {
    formatHead(head, channel);
    logWarningNumber(number);
}

} // namespace pellandra
