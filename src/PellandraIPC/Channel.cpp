#include "PellandraIPC/Channel.h"

#include "Message/Digest.h"
#include "PellandraIPC.h"
#include "Tool/Log.h"

namespace pellandra {
ChannelNames nameChannel(const char *channel) {
    ChannelNames names;
    names.existLock = buildLockName(existLockPrefix, channel);
    names.readyLock = buildLockName(readyLockPrefix, channel);
    const OwnedText channelDigest = digestText(channel);
    names.senderLock = buildLockName(senderLockPrefix, channelDigest.get());
    names.endpoint = buildEndpointAddress(channel);
    return names;
}

bool receiverHoldsChannel(const ChannelNames &names) {
    return !lockIsFree(&names.existLock);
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
