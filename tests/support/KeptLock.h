// Keeps a lock owned until its thread ends, as a host thread that ends holding
// it would: the handle stays open until then and closes at the thread's end,
// leaving the lock abandoned to whoever still has it open.
#pragma once

#include "Tool/NamedLock.h"
#include "platform/platform.h"

#include <memory>
#include <vector>

namespace pellandra::test {

namespace kept {

using Handles = std::vector<LockHandle>;

inline void closeHandles(void *handles) {
    delete static_cast<Handles *>(handles);
}

inline platform::ThreadEndSlot slot(closeHandles);

} // namespace kept

// A thread that keeps a handle to this lock already gives this take back and
// closes the handle: it owns the lock through the kept one, however often it
// comes back.
inline void keepUntilThreadEnds(LockHandle &&lock) {
    if (!lock.isOpen()) {
        return;
    }
    auto *handles = static_cast<kept::Handles *>(kept::slot.get());
    if (handles != nullptr) {
        for (const LockHandle &handle : *handles) {
            if (handle.sharesObjectWith(lock)) {
                lock.release();
                return;
            }
        }
    } else {
        auto made = std::make_unique<kept::Handles>();
        if (!kept::slot.set(made.get())) {
            return; // the handle closes here; the lock stays owned all the same
        }
        handles = made.release();
    }
    handles->push_back(std::move(lock));
}

} // namespace pellandra::test
