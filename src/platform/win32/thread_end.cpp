// The system's per-thread slots on Windows: fiber-local slots, whose callback
// the system calls as a thread ends, before the modules hear of the thread's
// end. No C++ thread-local object is involved, whose storage the runtime may
// have freed by then. A process that is ending (its other threads are gone)
// leaves what the values hold to the system.
#include "platform/common/thread_slot.h"
#include "platform/win32/win32.h"

namespace pellandra::platform {
namespace {

using ShutdownQuery = BOOLEAN(NTAPI *)();

// The loader's own word that the process has begun to detach its modules.
ShutdownQuery shutdownQuery() {
    static const ShutdownQuery query = [] {
        const HMODULE system = ::GetModuleHandleW(L"ntdll.dll");
        return system == nullptr ? nullptr
                                 : reinterpret_cast<ShutdownQuery>(reinterpret_cast<void *>(
                                       ::GetProcAddress(system, "RtlDllShutdownInProgress")));
    }();
    return query;
}

void NTAPI threadEnds(void *entry) {
    const ShutdownQuery ending = shutdownQuery();
    if (ending != nullptr && ending() != 0) {
        return;
    }
    runThreadEndEntry(entry);
}

DWORD indexOf(std::uintptr_t slotPlusOne) {
    return static_cast<DWORD>(slotPlusOne - 1);
}

} // namespace

std::uintptr_t makeSystemThreadSlot() {
    shutdownQuery(); // looked up now, not first as a thread ends
    const DWORD index = ::FlsAlloc(threadEnds);
    if (index == FLS_OUT_OF_INDEXES) {
        return 0;
    }
    return static_cast<std::uintptr_t>(index) + 1;
}

void *systemThreadSlotValue(std::uintptr_t slotPlusOne) {
    return ::FlsGetValue(indexOf(slotPlusOne));
}

bool setSystemThreadSlotValue(std::uintptr_t slotPlusOne, void *value) {
    return ::FlsSetValue(indexOf(slotPlusOne), value) != 0;
}

} // namespace pellandra::platform
