// ThreadEndSlot on top of the system's per-thread slots: each thread's value
// is kept with the slot it belongs to, so that the one callback of the system
// finds the action to run.
#include "platform/common/thread_slot.h"
#include "platform/platform.h"

#include <mutex>
#include <new>

namespace pellandra::platform {
namespace {

// One thread's value for one ThreadEndSlot, allocated by that thread's first successful set and
// owned by the system slot until runThreadEndEntry deletes it.
struct Entry {
    ThreadEndSlot *slot;
    void *value;
};

// Shared by all ThreadEndSlot objects, and held only while a system slot is made.
std::mutex slotsMade;

} // namespace

void runThreadEndEntry(void *stored) {
    auto *entry = static_cast<Entry *>(stored);
    if (entry == nullptr) {
        return;
    }
    ThreadEndSlot *slot = entry->slot;
    void *value = entry->value;
    // Slot and value were copied out above, so the entry is already gone when the action runs.
    delete entry;
    if (value != nullptr) {
        slot->action()(value);
    }
}

std::uintptr_t ThreadEndSlot::systemSlot(bool make) noexcept {
    std::uintptr_t slot = slotPlusOne_.load(std::memory_order_acquire);
    if (slot != 0 || !make) {
        return slot;
    }
    const std::lock_guard<std::mutex> guard(slotsMade);
    // Two threads may both have read 0 before the lock; the second finds the first's slot here
    // instead of making another. The mutex gives the ordering, so relaxed is enough.
    slot = slotPlusOne_.load(std::memory_order_relaxed);
    if (slot == 0) {
        slot = makeSystemThreadSlot();
        // A failure stores 0 again, so the next set retries.
        slotPlusOne_.store(slot, std::memory_order_release);
    }
    return slot;
}

void *ThreadEndSlot::get() noexcept {
    const std::uintptr_t slot = systemSlot(false);
    if (slot == 0) {
        return nullptr;
    }
    const auto *entry = static_cast<const Entry *>(systemThreadSlotValue(slot));
    return entry != nullptr ? entry->value : nullptr;
}

bool ThreadEndSlot::set(void *value) noexcept {
    const std::uintptr_t slot = systemSlot(true);
    if (slot == 0) {
        return false;
    }
    if (auto *entry = static_cast<Entry *>(systemThreadSlotValue(slot))) {
        // Setting null keeps the entry; runThreadEndEntry then frees it without running the
        // action.
        entry->value = value;
        return true;
    }
    auto *entry = new (std::nothrow) Entry{this, value};
    if (entry == nullptr) {
        return false;
    }
    if (!setSystemThreadSlotValue(slot, entry)) {
        // The system did not take the entry, so no callback would free it.
        delete entry;
        return false;
    }
    return true;
}

} // namespace pellandra::platform
