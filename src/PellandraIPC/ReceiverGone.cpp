// Waiting for a channel's receiver to be gone: its exist lock, held for as
// long as a claim lives, is taken for an instant as soon as it is free.
#include "PellandraIPC/Channel.h"
#include "PellandraIPC/Messaging.h"
#include "PellandraIPC/ReceiverClaim.h"
#include "Tool/Log.h"
#include "Tool/LogStartup.h"
#include "Tool/NamedLock.h"
#include "platform/platform.h"

#include <algorithm>
#include <optional>

namespace pellandra {
namespace {

// One attempt waits at most this long, so that a lock that cannot be had at
// all is told within the budget of such locks.
constexpr std::uint32_t goneAttemptTimeout = 500;

} // namespace

int waitUntilReceiverGone(const char *channel, std::uint32_t milliseconds) {
    initLog();
    if (const std::optional<ChannelRefusal> refusal = checkChannelName(channel)) {
        logChannelRefused(channel, *refusal, "WaitUntilReceiverGone:");
        return refusal->result;
    }
    // The thread's own claim holds the exist lock, which a take on this
    // thread would find free: the receiver cannot go while its thread waits.
    if (findClaim(channel) != nullptr) {
        logChannelLine(logWarning, channel, "[%s] ",
                       "WaitUntilReceiverGone: the calling thread is the channel's receiver");
        return PELLANDRA_RESULT_RECEIVER_IS_CALLER;
    }
    const ChannelNames names = nameChannel(channel);
    const std::uint32_t started = platform::tickCount();
    UnavailableLockWait unavailable;
    while (true) {
        const std::uint32_t spent = platform::tickCount() - started;
        const std::uint32_t left = spent >= milliseconds ? 0 : milliseconds - spent;
        LockAttempt attempt =
            takeLock(names.existLock, unavailable.startAttempt(std::min(left, goneAttemptTimeout)));
        if (attempt.handle) {
            attempt.handle->release();
            logChannelLine(logNormal, channel, "[%s] ", "Receiver gone");
            return PELLANDRA_RESULT_RECEIVER_GONE;
        }
        // An abandoned take was given back: the lock is free, so the receiver
        // is gone as well.
        if (attempt.failure == LockFailure::Abandoned) {
            logChannelLine(logNormal, channel, "[%s] ", "Receiver gone");
            return PELLANDRA_RESULT_RECEIVER_GONE;
        }
        if (unavailable.spent(attempt.failure)) {
            logChannelLine(logWarning, channel, "[%s] ",
                           "Exist lock unavailable: " + attempt.reason);
            return PELLANDRA_RESULT_LOCK_UNAVAILABLE;
        }
        if (left == 0) {
            logChannelLine(logWarning, channel, "[%s] ",
                           "WaitUntilReceiverGone: the receiver is still there");
            return PELLANDRA_RESULT_RECEIVER_STILL_THERE;
        }
    }
}

} // namespace pellandra
