#include "PellandraIPC/Channel.h"

#include "PellandraIPC.h"
#include "Tool/Log.h"

namespace pellandra {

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
