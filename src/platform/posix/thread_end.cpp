// The system's per-thread slots on POSIX: thread-specific keys, whose
// destructor the C library runs for a thread that ends by returning or by
// pthread_exit, and never for the threads of a process that exits.
#include "platform/common/thread_slot.h"

#include <pthread.h>

namespace pellandra::platform {
namespace {

void threadEnds(void *entry) {
    runThreadEndEntry(entry);
}

pthread_key_t keyOf(std::uintptr_t slotPlusOne) {
    return static_cast<pthread_key_t>(slotPlusOne - 1);
}

} // namespace

std::uintptr_t makeSystemThreadSlot() {
    pthread_key_t key{};
    if (::pthread_key_create(&key, threadEnds) != 0) {
        return 0;
    }
    return static_cast<std::uintptr_t>(key) + 1;
}

void *systemThreadSlotValue(std::uintptr_t slotPlusOne) {
    return ::pthread_getspecific(keyOf(slotPlusOne));
}

bool setSystemThreadSlotValue(std::uintptr_t slotPlusOne, void *value) {
    return ::pthread_setspecific(keyOf(slotPlusOne), value) == 0;
}

} // namespace pellandra::platform
