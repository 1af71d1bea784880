// Named mutexes across fork: handles are not inherited. A child forked without
// exec closes its copies of the handles' descriptors, so it never keeps its
// parent's objects alive, and reopens the directories before their next use.
#include "platform/posix/named_mutex_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellandra::platform::posix {
namespace {

void lockRegistryBeforeFork() {
    registry().mutex.lock();
}

void unlockRegistryInParent() {
    registry().mutex.unlock();
}

void unlockRegistryInChild() {
    Registry &registry = posix::registry();
    // The child's copies of the handles would keep the parent's objects alive
    // after the parent is gone: their descriptors are closed, without LOCK_UN,
    // which would drop the parent's lock too (a copy shares the parent's open
    // file description). The handles stay closed in the child; the child's
    // thread owns none of the mutexes, so the mappings may go like idle ones.
    NamedMutexState *handle = registry.handles;
    while (handle != nullptr) {
        NamedMutexState *const next = handle->next;
        handle->lockDescriptor.reset();
        handle->object = nullptr;
        handle->previous = nullptr;
        handle->next = nullptr;
        handle = next;
    }
    registry.handles = nullptr;
    for (auto &object : registry.objects) {
        object->openHandles = 0;
        object->heldTakes.forget();
    }
    forgetThreadIdentifier();
    // The directory descriptors are shared with the parent now, and so would
    // be their guard locks: they are reopened before the next use.
    registry.forked.store(true, std::memory_order_relaxed);
    registry.mutex.unlock();
}

} // namespace

void installForkHandlers() {
    ::pthread_atfork(lockRegistryBeforeFork, unlockRegistryInParent, unlockRegistryInChild);
}

void reopenDirectoriesAfterFork(Registry &registry) {
    for (auto &directory : registry.directories) {
        // The scan's descriptor shares its place in the listing with the parent.
        if (directory->sweepScan != nullptr) {
            ::closedir(directory->sweepScan);
            directory->sweepScan = nullptr;
        }
        Descriptor reopened(
            ::open(directory->path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status;
        if (reopened && ::fstat(reopened.get(), &status) == 0 &&
            status.st_dev == directory->device && status.st_ino == directory->inode) {
            directory->descriptor = std::move(reopened);
            continue;
        }
        directory->current = false;
    }
    registry.forked.store(false, std::memory_order_relaxed);
}

} // namespace pellandra::platform::posix
