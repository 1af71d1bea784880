/*
 * Keeps the process's list of mapped objects and open handles, and decides when a mapping may go.
 * Each object's HeldTakes packs the owning thread and its count of takes into one atomic word,
 * because takes and releases happen without the registry mutex. The lists have no locking of their
 * own, so callers hold that mutex around the link, find, detach and trim functions. A trim
 * combines both sides: an object is idle when it has no open handles and its word shows no living
 * owner.
 */
#include "platform/posix/named_mutex_registry.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace pellandra::platform::posix {
namespace {

// Looked up once per thread; a child after fork looks its own up again.
thread_local pid_t cachedThreadId = 0;

pid_t currentThreadId() {
    if (cachedThreadId == 0) {
        cachedThreadId = ::gettid();
    }
    return cachedThreadId;
}

static_assert(sizeof(pid_t) == sizeof(std::uint32_t));

struct TakesRecord {
    pid_t owner;
    std::uint32_t count;
};

// The owner fills the high half and the count the low half: owner 5 with 2 takes gives
// 0x0000000500000002.
std::uint64_t pack(pid_t owner, std::uint32_t count) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(owner)) << 32) | count;
}

TakesRecord unpack(std::uint64_t word) {
    return {static_cast<pid_t>(static_cast<std::uint32_t>(word >> 32)),
            static_cast<std::uint32_t>(word)};
}

// Idle mappings kept for a later open of the same object.
constexpr std::size_t idleMappingLimit = 64;

} // namespace

void HeldTakes::taken() {
    const pid_t thread = currentThreadId();
    std::uint64_t seen = word_.load(std::memory_order_relaxed);
    std::uint64_t next;
    do {
        const TakesRecord record = unpack(seen);
        // A recursive take by the same thread raises the count, say from 2 to 3; a word left by
        // another thread is replaced by a count of 1.
        next = pack(thread, record.owner == thread ? record.count + 1 : 1);
    } while (!word_.compare_exchange_weak(seen, next, std::memory_order_acq_rel,
                                          std::memory_order_relaxed));
}

void HeldTakes::givenBack() {
    const pid_t thread = currentThreadId();
    std::uint64_t seen = word_.load(std::memory_order_relaxed);
    while (true) {
        const TakesRecord record = unpack(seen);
        if (record.owner != thread || record.count == 0) {
            return; // taken by another thread since
        }
        // The last take clears the whole word, owner included, since mayBeHeld reads zero as not
        // held.
        const std::uint64_t next = record.count == 1 ? 0 : pack(thread, record.count - 1);
        if (word_.compare_exchange_weak(seen, next, std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
            return;
        }
    }
}

bool HeldTakes::mayBeHeld() {
    std::uint64_t seen = word_.load(std::memory_order_acquire);
    if (seen == 0) {
        return false;
    }
    if (!threadIsGone(unpack(seen).owner)) {
        return true;
    }
    // Unless a live thread took or gave back meanwhile.
    return !word_.compare_exchange_strong(seen, 0, std::memory_order_acq_rel);
}

Registry &registry() {
    static Registry *const instance = [] {
        auto *created = new Registry;
        installForkHandlers();
        return created;
    }();
    return *instance;
}

bool threadIsGone(pid_t thread) {
    // Signal 0 delivers nothing and only checks that the thread exists in this process.
    return ::tgkill(::getpid(), thread, 0) != 0 && errno == ESRCH;
}

void forgetThreadIdentifier() {
    cachedThreadId = 0;
}

void linkHandle(Registry &registry, NamedMutexState &handle) {
    handle.next = registry.handles;
    if (registry.handles != nullptr) {
        registry.handles->previous = &handle;
    }
    registry.handles = &handle;
}

void unlinkHandle(Registry &registry, NamedMutexState &handle) {
    // A null previous marks the head of the list, so the registry's own pointer must move on.
    if (handle.previous != nullptr) {
        handle.previous->next = handle.next;
    } else {
        registry.handles = handle.next;
    }
    if (handle.next != nullptr) {
        handle.next->previous = handle.previous;
    }
}

MappedObject *findObject(Registry &registry, const struct stat &status) {
    for (auto &object : registry.objects) {
        if (object->device == status.st_dev && object->inode == status.st_ino) {
            return object.get();
        }
    }
    return nullptr;
}

void detachObjectsOf(Registry &registry, const struct stat &status) {
    for (auto &object : registry.objects) {
        if (object->device == status.st_dev && object->inode == status.st_ino) {
            object->detached = true;
        }
    }
}

bool isIdle(MappedObject &object) {
    return object.openHandles == 0 && !object.heldTakes.mayBeHeld();
}

void trimIdleObjects(Registry &registry) {
    // Idleness is recorded once and reused below, because a thread may end during the trim and
    // change the answer. The count and the search must agree, or the loop could find no candidate
    // and erase the end iterator. A recorded idle object cannot become busy meanwhile, as a new
    // handle needs the registry mutex.
    for (auto &object : registry.objects) {
        object->idleAtTrim = isIdle(*object);
    }
    std::erase_if(registry.objects, [](const std::unique_ptr<MappedObject> &object) {
        return object->detached && object->idleAtTrim;
    });
    std::size_t idleCount = static_cast<std::size_t>(std::count_if(
        registry.objects.begin(), registry.objects.end(),
        [](const std::unique_ptr<MappedObject> &object) { return object->idleAtTrim; }));
    // With 66 idle mappings left, two turns remove the two with the smallest lastUse.
    while (idleCount > idleMappingLimit) {
        auto oldest = registry.objects.end();
        for (auto candidate = registry.objects.begin(); candidate != registry.objects.end();
             ++candidate) {
            if ((*candidate)->idleAtTrim &&
                (oldest == registry.objects.end() || (*candidate)->lastUse < (*oldest)->lastUse)) {
                oldest = candidate;
            }
        }
        registry.objects.erase(oldest);
        --idleCount;
    }
}

} // namespace pellandra::platform::posix
