// Whether a receiver of the channel waits in its receive call: it holds the
// ready lock then, as a sender's probe finds.
#pragma once

#include "Tool/NamedLock.h"

#include <optional>
#include <string>

namespace pellandra::test {

inline bool receiverWaits(const std::string &channel) {
    const WideText name = buildLockName(readyLockPrefix, channel.c_str());
    // Abandoned by a receiver that is gone (the object kept by the handle
    // that this process keeps of it) is not waiting.
    LockAttempt probe = takeLock(name, 0);
    if (probe.handle) {
        probe.handle->release();
    }
    return probe.failure == LockFailure::TimedOut || probe.failure == LockFailure::Unavailable;
}

} // namespace pellandra::test
