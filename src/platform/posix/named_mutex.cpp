// Named mutexes shared by the threads of all processes of one user.
//
// An object is a small file in the user's private directory (see
// named_mutex_store.h) holding the shared block (named_mutex_block.h):
// - ownership belongs to a thread and may be taken again by its owner;
// - the kernel marks the mutex when its owner thread ends or its process dies,
//   and the next waiter learns it from EOWNERDEAD and becomes the owner;
// - waiters sleep on the mutex's futex, with a deadline on CLOCK_MONOTONIC.
//
// Each open handle holds flock(LOCK_SH) on a descriptor of its own, so the
// kernel counts the handles of all processes and forgets those of a process
// that dies. An object exists while a handle is open: the first handle of an
// object (no other LOCK_SH) finds either a free, sound mutex, which it may use
// as if it were new, or one left owned or abandoned, which it replaces by a new
// file. Opening runs under the guard of the object's name, flock(LOCK_EX) on
// a guard file of that name alone (named_mutex_store.h), and the threads of
// one process take the registry mutex for the registry's own state
// (named_mutex_registry.h). Handles are not inherited by a forked child
// (named_mutex_fork.cpp).
#include "platform/platform.h"
#include "platform/posix/named_mutex_block.h"
#include "platform/posix/named_mutex_registry.h"
#include "platform/posix/named_mutex_store.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace pellandra::platform {
namespace {

using posix::Descriptor;
using posix::Directory;
using posix::flockRetrying;
using posix::MappedObject;
using posix::Registry;
using posix::SharedBlock;

// Ends an opening step that failed with the error, which the clean-up that
// follows must not overwrite.
NamedMutexState *failWith(int error) {
    errno = error;
    return nullptr;
}

// Whether the mutex is free and sound, so that a first handle may use it as if
// it were new. Called only while no handle of the object is open anywhere.
bool isFreeAndSound(MappedObject &object) {
    if (!posix::isSound(*object.block) || object.heldTakes.mayBeHeld()) {
        return false;
    }
    pthread_mutex_t *mutex = &object.block->mutex;
    const int result = ::pthread_mutex_trylock(mutex);
    if (result == 0) {
        ::pthread_mutex_unlock(mutex);
        return true;
    }
    if (result == EOWNERDEAD) {
        // Owned now by this thread: give it back, so that no robust list of
        // this process keeps pointing into a block about to be replaced.
        ::pthread_mutex_consistent(mutex);
        ::pthread_mutex_unlock(mutex);
    }
    return false;
}

NamedMutexState *startHandle(Registry &registry, MappedObject &object, Descriptor lockDescriptor) {
    if (flockRetrying(lockDescriptor.get(), LOCK_SH | LOCK_NB) != 0) {
        return nullptr;
    }
    auto *state = new NamedMutexState{&object, std::move(lockDescriptor)};
    posix::linkHandle(registry, *state);
    ++object.openHandles;
    object.lastUse = ++registry.useCounter;
    return state;
}

// Gives the new file its room and its mutex. The space is reserved before the
// block is mapped: a file system with no room left (any local user can fill
// /dev/shm) then refuses here, where a mapping of a merely sized file would
// fault at the first write. The block is zero-filled.
SharedBlock *prepareBlock(int descriptor) {
    // The mode is set again because the umask may have narrowed or the file
    // system widened it.
    if (::fchmod(descriptor, 0600) != 0) {
        return nullptr;
    }
    if (const int error = ::posix_fallocate(descriptor, 0, sizeof(SharedBlock)); error != 0) {
        errno = error;
        return nullptr;
    }
    SharedBlock *block = posix::mapBlock(descriptor);
    if (block == nullptr) {
        return nullptr;
    }
    if (!posix::initialiseBlock(*block)) {
        const int error = errno;
        posix::unmapBlock(block);
        errno = error;
        return nullptr;
    }
    return block;
}

// Makes a fresh object under the name's guard: a new file, never memory reused in place.
NamedMutexState *createObject(Registry &registry, Directory &directory,
                              const std::string &fileName) {
    Descriptor descriptor = posix::openObjectFile(directory, fileName, O_RDWR | O_CREAT | O_EXCL);
    if (!descriptor) {
        return nullptr;
    }
    struct stat status;
    SharedBlock *block = nullptr;
    if (::fstat(descriptor.get(), &status) != 0 ||
        (block = prepareBlock(descriptor.get())) == nullptr) {
        const int error = errno;
        posix::unlinkName(directory, fileName);
        return failWith(error);
    }
    registry.objects.push_back(
        std::make_unique<MappedObject>(directory, fileName, status, std::move(descriptor), block));
    MappedObject &object = *registry.objects.back();
    NamedMutexState *state = nullptr;
    if (Descriptor lockDescriptor = posix::reopenSameFile(directory, fileName, status)) {
        state = startHandle(registry, object, std::move(lockDescriptor));
    }
    if (state == nullptr) {
        const int error = errno;
        posix::unlinkName(directory, fileName);
        object.detached = true;
        return failWith(error);
    }
    return state;
}

// Opens the object of the file name, or creates it; under the name's guard.
NamedMutexState *openObject(Registry &registry, Directory &directory, const std::string &fileName) {
    // Each turn either opens, creates, fails, or removes one unusable file.
    for (int turn = 0; turn < 4; ++turn) {
        Descriptor descriptor = posix::openObjectFile(directory, fileName, O_RDWR);
        if (!descriptor) {
            if (errno == ENOENT) {
                return createObject(registry, directory, fileName);
            }
            // A symbolic link at the name is never followed; it is replaced.
            if (errno == ELOOP && posix::unlinkName(directory, fileName)) {
                continue;
            }
            return nullptr;
        }
        struct stat status;
        if (::fstat(descriptor.get(), &status) != 0) {
            return nullptr;
        }
        const bool wellFormed = S_ISREG(status.st_mode) && status.st_uid == directory.owner &&
                                (status.st_mode & 077) == 0 &&
                                status.st_size == static_cast<off_t>(sizeof(SharedBlock));
        if (!wellFormed) {
            // Not an object file of this user. Without handles it is nobody's
            // object and is replaced; with handles it cannot be used.
            if (flockRetrying(descriptor.get(), LOCK_EX | LOCK_NB) != 0 ||
                !posix::unlinkName(directory, fileName)) {
                return failWith(EBADF);
            }
            posix::detachObjectsOf(registry, status);
            continue;
        }

        MappedObject *object = posix::findObject(registry, status);
        Descriptor lockDescriptor;
        if (object != nullptr) {
            lockDescriptor = std::move(descriptor);
        } else {
            SharedBlock *block = posix::mapBlock(descriptor.get());
            if (block == nullptr) {
                return nullptr;
            }
            registry.objects.push_back(std::make_unique<MappedObject>(
                directory, fileName, status, std::move(descriptor), block));
            object = registry.objects.back().get();
            lockDescriptor = posix::reopenSameFile(directory, fileName, status);
            if (!lockDescriptor) {
                return nullptr;
            }
        }
        object->detached = false;

        if (flockRetrying(lockDescriptor.get(), LOCK_EX | LOCK_NB) == 0) {
            // No other handle: the object no longer exists unless it is free
            // and sound. Owned or abandoned, it is replaced by a fresh file.
            if (isFreeAndSound(*object)) {
                return startHandle(registry, *object, std::move(lockDescriptor));
            }
            lockDescriptor.reset();
            object->detached = true;
            if (!posix::unlinkName(directory, fileName)) {
                return nullptr;
            }
            continue;
        }
        if (errno != EWOULDBLOCK || !posix::isSound(*object->block)) {
            return failWith(EBADF);
        }
        return startHandle(registry, *object, std::move(lockDescriptor));
    }
    return failWith(EBADF);
}

void tell(NamedMutexFailure *into, NamedMutexFailure &&failure) {
    if (into != nullptr) {
        *into = std::move(failure);
    }
}

NamedMutexFailure because(const char *reason) {
    NamedMutexFailure failure;
    failure.reason = reason;
    return failure;
}

} // namespace

void NamedMutexCloser::operator()(NamedMutexState *state) const noexcept {
    Registry &registry = posix::registry();
    std::lock_guard lock(registry.mutex);
    // Dropping LOCK_SH is the whole of closing: the next first handle decides
    // whether what is left is still usable. An inherited handle is closed already.
    if (state->object != nullptr) {
        posix::unlinkHandle(registry, *state);
        state->lockDescriptor.reset();
        --state->object->openHandles;
    }
    delete state;
    posix::trimIdleObjects(registry);
}

std::optional<NamedMutex> NamedMutex::createOrOpen(std::u16string_view name,
                                                   NameFingerprint fingerprint,
                                                   NamedMutexFailure *failure) {
    try {
        const std::optional<std::string> fileName = posix::namedMutexFileName(name, fingerprint);
        if (!fileName) {
            tell(failure, because("name refused"));
            return std::nullopt;
        }
        Registry &registry = posix::registry();
        std::unique_lock lock(registry.mutex);
        NamedMutexFailure found;
        Directory *directory = posix::currentDirectory(registry, found);
        if (directory == nullptr) {
            tell(failure, std::move(found));
            return std::nullopt;
        }
        // The guard of the name is waited for without the registry mutex, so
        // that the other threads' objects do not wait for this one's.
        lock.unlock();
        posix::ObjectGuard guard(directory->descriptor.get(), *fileName,
                                 posix::ObjectGuard::Wait::Bounded);
        if (!guard.held()) {
            tell(failure, because(posix::reasonOf(guard.error())));
            return std::nullopt;
        }
        lock.lock();
        NamedMutexState *state = openObject(registry, *directory, *fileName);
        const int error = errno;
        posix::sweepSomeUnusedObjects(registry, *directory, posix::sweepStepPerOpen);
        posix::trimIdleObjects(registry);
        if (state == nullptr) {
            tell(failure, because(posix::reasonOf(error)));
            return std::nullopt;
        }
        return NamedMutex(state);
    } catch (const std::bad_alloc &) {
        tell(failure, because("no memory"));
        return std::nullopt;
    }
}

bool NamedMutex::isOpen() const noexcept {
    return state_ && state_->object != nullptr;
}

bool NamedMutex::stillNamed() const noexcept {
    if (!isOpen()) {
        return false;
    }
    const MappedObject &object = *state_->object;
    struct stat named;
    return ::lstat(object.path.c_str(), &named) == 0 && named.st_dev == object.device &&
           named.st_ino == object.inode;
}

bool NamedMutex::sharesObjectWith(const NamedMutex &other) const noexcept {
    return isOpen() && other.isOpen() && state_->object == other.state_->object;
}

WaitResult NamedMutex::wait(std::uint32_t timeoutMilliseconds) {
    if (!isOpen()) {
        return WaitResult::Failed;
    }
    MappedObject &object = *state_->object;
    pthread_mutex_t *mutex = &object.block->mutex;
    int result;
    if (timeoutMilliseconds == 0) {
        result = ::pthread_mutex_trylock(mutex);
    } else {
        timespec deadline{};
        ::clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += static_cast<time_t>(timeoutMilliseconds / 1000);
        deadline.tv_nsec += static_cast<long>(timeoutMilliseconds % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        result = ::pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    }
    switch (result) {
    case 0:
        object.heldTakes.taken();
        return WaitResult::Taken;
    case EOWNERDEAD:
        // The caller owns it now, as the owner's successor.
        object.heldTakes.taken();
        ::pthread_mutex_consistent(mutex);
        return WaitResult::Abandoned;
    case EBUSY:
    case ETIMEDOUT:
        return WaitResult::TimedOut;
    default: // ENOTRECOVERABLE, or EAGAIN when the owner took it too often
        return WaitResult::Failed;
    }
}

bool NamedMutex::release() {
    if (!isOpen()) {
        return false;
    }
    MappedObject &object = *state_->object;
    // EPERM unless the calling thread owns the mutex.
    if (::pthread_mutex_unlock(&object.block->mutex) != 0) {
        return false;
    }
    object.heldTakes.givenBack();
    return true;
}

void NamedMutex::close() noexcept {
    state_.reset();
}

} // namespace pellandra::platform
