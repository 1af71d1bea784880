/*
 * Derives from a channel name what both ends must agree on: lock names, the shared endpoint
 * address and the private one. The derivations use nothing but the name and the platform's own
 * data, so two processes that pass the same bytes meet without exchanging anything. A change to
 * one derivation separates old and new processes.
 */
#include "PellandraIPC/Channel.h"

#include "Message/Digest.h"
#include "PellandraIPC.h"
#include "Tool/Log.h"
#include "platform/platform.h"

#include <new>

namespace pellandra {
ChannelNames nameChannel(const char *channel) {
    ChannelNames names;
    names.existLock = buildLockName(existLockPrefix, channel);
    names.readyLock = buildLockName(readyLockPrefix, channel);
    const OwnedText channelDigest = digestText(channel);
    // Unlike the other two locks, this one is named by the digest of the channel name, not by the
    // name itself.
    names.senderLock = buildLockName(senderLockPrefix, channelDigest.get());
    names.endpoint = buildEndpointAddress(channel);
    return names;
}

bool receiverHoldsChannel(const ChannelNames &names) {
    return !lockIsFree(&names.existLock);
}

// The key's 16 bytes make the 32 digits that the platform's naming expects.
std::optional<std::string> privateEndpointKey(const char *channel) {
    // A null name is treated as an empty one here, so both give the same key.
    const auto digest = digestBytes(channel != nullptr ? std::string_view(channel) : "");
    if (!digest) {
        return std::nullopt;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    for (std::size_t index = 0; index < 16; ++index) {
        // The high half of the byte goes first: 0x3A gives "3a".
        key.push_back(digits[(*digest)[index] >> 4]);
        key.push_back(digits[(*digest)[index] & 0xF]);
    }
    return key;
}

std::optional<std::string> privateEndpointAddress(const char *channel, std::string &why) {
    try {
        const std::optional<std::string> key = privateEndpointKey(channel);
        if (!key) {
            why = "no memory";
            return std::nullopt;
        }
        const std::optional<std::string> path =
            platform::privateLocalEndpointPath(*key, lockObjectFingerprint, why);
        if (!path) {
            return std::nullopt;
        }
        return "ipc://" + *path;
    } catch (const std::bad_alloc &) {
        // Building the key or the address may throw; callers get the same answer as for a failed
        // digest.
        why = "no memory";
        return std::nullopt;
    }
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
