// The name of a lock attempt's outcome, as the helpers write it in their lines.
#pragma once

#include "Tool/NamedLock.h"

namespace pellandra::test {

inline const char *lockFailureName(LockFailure failure) {
    switch (failure) {
    case LockFailure::None:
        return "None";
    case LockFailure::TimedOut:
        return "TimedOut";
    case LockFailure::Abandoned:
        return "Abandoned";
    case LockFailure::Unavailable:
        return "Unavailable";
    }
    return "?";
}

} // namespace pellandra::test
