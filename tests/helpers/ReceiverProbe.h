// Whether a receiver of the channel waits in its receive call: it holds the
// ready lock then, as a sender's probe finds.
#pragma once

#include "Tool/NamedLock.h"

#include <optional>
#include <string>

namespace pellandra::test {

inline bool receiverWaits(const std::string &channel) {
    const WideText name = buildLockName(readyLockPrefix, channel.c_str());
    std::optional<LockHandle> probe = getMutexLock(&name, 0);
    if (probe) {
        probe->release();
        return false;
    }
    return true;
}

} // namespace pellandra::test
