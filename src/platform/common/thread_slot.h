// The system's per-thread slots behind ThreadEndSlot, as each backend makes
// them: a slot whose callback the system calls with the thread's value as a
// thread ends (the backend passes it on to runThreadEndEntry).
#pragma once

#include <cstdint>

namespace pellandra::platform {

// A new slot of the system, plus one; 0 when the system has no room.
std::uintptr_t makeSystemThreadSlot();
void *systemThreadSlotValue(std::uintptr_t slotPlusOne);
bool setSystemThreadSlotValue(std::uintptr_t slotPlusOne, void *value);

// Runs the action of the slot entry that the system hands to its callback.
void runThreadEndEntry(void *entry);

} // namespace pellandra::platform
