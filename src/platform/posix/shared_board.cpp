// Shared boards on POSIX systems: a file of the user's private directory of
// named mutexes (named_mutex_store.h), mapped shared by every process that
// opens it, with the kernel's futex on its words.
//
// Each open handle holds flock(LOCK_SH) on a descriptor of its own, so the
// kernel counts the handles of all processes and forgets those of a process
// that dies; the sweep of unused object files removes a board that no handle
// holds. A handle that finds no other (LOCK_EX succeeds) clears the bytes
// before it settles for LOCK_SH, all under the guard of the board's name,
// which every opener and the sweep take.
#include "platform/platform.h"
#include "platform/posix/named_mutex_registry.h"
#include "platform/posix/named_mutex_store.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pellandra::platform {

struct SharedBoardState {
    posix::Descriptor descriptor; // holds the handle's LOCK_SH
    void *bytes = nullptr;
    std::size_t size = 0;
    std::string path; // where the file was named when it was opened
};

void SharedBoardCloser::operator()(SharedBoardState *state) const noexcept {
    if (state->bytes != nullptr) {
        ::munmap(state->bytes, state->size);
    }
    delete state;
}

namespace {

using posix::Descriptor;
using posix::Directory;
using posix::flockRetrying;

NamedMutexFailure because(const char *reason) {
    NamedMutexFailure failure;
    failure.reason = reason;
    return failure;
}

// Makes the file of a new board: its room is reserved now, so that a full
// file system refuses here and not at the first write into the mapping.
Descriptor createBoardFile(const Directory &directory, const std::string &fileName,
                           std::size_t size) {
    Descriptor descriptor = posix::openObjectFile(directory, fileName, O_RDWR | O_CREAT | O_EXCL);
    if (!descriptor) {
        return descriptor;
    }
    // The umask may have narrowed, or the file system widened, the mode.
    const int error = ::fchmod(descriptor.get(), 0600) != 0
                          ? errno
                          : ::posix_fallocate(descriptor.get(), 0, static_cast<off_t>(size));
    if (error != 0) {
        posix::unlinkName(directory, fileName);
        errno = error;
        return Descriptor();
    }
    return descriptor;
}

// Opens the board's file under the guard, replacing one that no handle holds
// and that is not a board of this size and user. Sets `first` when no other
// handle holds it: the caller's handle then holds LOCK_EX until it clears it.
Descriptor openBoardFile(const Directory &directory, const std::string &fileName, std::size_t size,
                         bool &first, NamedMutexFailure &failure) {
    for (int turn = 0; turn < 4; ++turn) {
        Descriptor descriptor = posix::openObjectFile(directory, fileName, O_RDWR);
        if (!descriptor && errno == ENOENT) {
            descriptor = createBoardFile(directory, fileName, size);
            if (!descriptor && errno == EEXIST) {
                continue;
            }
        }
        if (!descriptor) {
            // A symbolic link at the name is never followed; it is replaced.
            if (errno == ELOOP && posix::unlinkName(directory, fileName)) {
                continue;
            }
            failure = because(posix::reasonOf(errno));
            return descriptor;
        }
        struct stat status;
        if (::fstat(descriptor.get(), &status) != 0) {
            failure = because(posix::reasonOf(errno));
            return Descriptor();
        }
        first = flockRetrying(descriptor.get(), LOCK_EX | LOCK_NB) == 0;
        const bool wellFormed = S_ISREG(status.st_mode) && status.st_uid == directory.owner &&
                                (status.st_mode & 077) == 0 &&
                                status.st_size == static_cast<off_t>(size);
        if (wellFormed) {
            if (first || flockRetrying(descriptor.get(), LOCK_SH | LOCK_NB) == 0) {
                return descriptor;
            }
            failure = because(posix::reasonOf(errno));
            return Descriptor();
        }
        // Nobody's object: replaced. Held by handles: another size in use.
        if (!first || !posix::unlinkName(directory, fileName)) {
            failure = because("a board of another size holds the name");
            return Descriptor();
        }
    }
    failure = because("the name keeps changing");
    return Descriptor();
}

} // namespace

std::optional<SharedBoard> SharedBoard::createOrOpen(std::u16string_view name,
                                                     NameFingerprint fingerprint, std::size_t size,
                                                     NamedMutexFailure *failure) {
    NamedMutexFailure told;
    auto refuse = [&](NamedMutexFailure &&why) -> std::optional<SharedBoard> {
        if (failure != nullptr) {
            *failure = std::move(why);
        }
        return std::nullopt;
    };
    if (size == 0 || size > maximumSize) {
        return refuse(because("size refused"));
    }
    const std::optional<std::string> mutexFileName = posix::namedMutexFileName(name, fingerprint);
    if (!mutexFileName) {
        return refuse(because("name refused"));
    }
    const std::string fileName = posix::boardFilePrefix + *mutexFileName;
    posix::Registry &registry = posix::registry();
    std::unique_lock lock(registry.mutex);
    Directory *directory = posix::currentDirectory(registry, told);
    if (directory == nullptr) {
        return refuse(std::move(told));
    }
    lock.unlock();
    posix::ObjectGuard guard(directory->descriptor.get(), fileName,
                             posix::ObjectGuard::Wait::Bounded);
    if (!guard.held()) {
        return refuse(because(posix::reasonOf(guard.error())));
    }
    bool first = false;
    Descriptor descriptor = openBoardFile(*directory, fileName, size, first, told);
    lock.lock();
    posix::sweepSomeUnusedObjects(registry, *directory, posix::sweepStepPerOpen);
    lock.unlock();
    if (!descriptor) {
        return refuse(std::move(told));
    }
    void *bytes = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor.get(), 0);
    if (bytes == MAP_FAILED) {
        return refuse(because(posix::reasonOf(errno)));
    }
    if (first) {
        // Left by handles that are all gone: nothing of it holds any more.
        std::memset(bytes, 0, size);
        if (flockRetrying(descriptor.get(), LOCK_SH) != 0) {
            ::munmap(bytes, size);
            return refuse(because(posix::reasonOf(errno)));
        }
    }
    auto *state = new (std::nothrow) SharedBoardState{std::move(descriptor), bytes, size, {}};
    if (state == nullptr) {
        ::munmap(bytes, size);
        return refuse(because("no memory"));
    }
    SharedBoard board(state);
    try {
        state->path = directory->path + "/" + fileName;
    } catch (const std::bad_alloc &) {
        return refuse(because("no memory"));
    }
    return board;
}

void *SharedBoard::bytes() const noexcept {
    return state_ ? state_->bytes : nullptr;
}

void SharedBoard::waitWhile(const std::atomic<std::uint32_t> &word, std::uint32_t expected,
                            std::uint32_t timeoutMilliseconds) const noexcept {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    if (word.load(std::memory_order_acquire) != expected) {
        return;
    }
    struct timespec timeout;
    timeout.tv_sec = static_cast<time_t>(timeoutMilliseconds / 1000);
    timeout.tv_nsec = static_cast<long>(timeoutMilliseconds % 1000) * 1000000L;
    // Not FUTEX_PRIVATE: the waker may be another process that maps the file.
    ::syscall(SYS_futex, &word, FUTEX_WAIT, expected, &timeout, nullptr, 0);
}

void SharedBoard::wakeAll(const std::atomic<std::uint32_t> &word) const noexcept {
    ::syscall(SYS_futex, &word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

bool SharedBoard::stillNamed() const noexcept {
    if (!state_) {
        return false;
    }
    struct stat named;
    struct stat opened;
    return ::lstat(state_->path.c_str(), &named) == 0 &&
           ::fstat(state_->descriptor.get(), &opened) == 0 && named.st_dev == opened.st_dev &&
           named.st_ino == opened.st_ino;
}

void SharedBoard::close() noexcept {
    state_.reset();
}

bool SharedBoard::isOpen() const noexcept {
    return state_ != nullptr;
}

} // namespace pellandra::platform
