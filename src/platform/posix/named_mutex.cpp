// Named mutexes shared by the threads of all processes of one user.
//
// An object is a small file in the user's private directory (see
// named_mutex_store.h). The file holds a pthread mutex that is process-shared,
// robust and recursive, mapped shared by every process that opens it:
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
// file. Opening runs under the directory's guard, flock(LOCK_EX) on the
// directory itself, and the threads of one process take the registry mutex
// first, because a flock belongs to an open file description, not to a thread.
//
// A mapping stays while a thread of this process may own its mutex: the
// thread's robust list points into it, and the kernel writes there when the
// thread ends, after the thread's own exit handlers. So the takes not given
// back are counted with the thread that made them; those of a thread that
// ended owning the mutex (a lock kept until its thread ends) stop counting once
// the thread is gone, and its mapping may then go. Idle mappings are kept in a
// small cache, keyed by device and inode with a descriptor of their own so the
// inode cannot be reused while cached; unmapping is costly in a process with
// many threads.
//
// Handles are not inherited: a child forked without exec closes its copies of
// the handles' descriptors, so it never keeps its parent's objects alive.
#include "platform/platform.h"
#include "platform/posix/named_mutex_store.h"

#include <mbedtls/sha512.h>
#include <mbedtls/version.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace pellandra::platform {
namespace {

// ---------------------------------------------------------------------------
// The shared block in each object file
// ---------------------------------------------------------------------------

constexpr std::uint64_t blockMagic = 0x58544d4c444e4c50ULL; // "PLNDLMTX"
// The layout changes with the size of pthread_mutex_t, so a process of another
// word size never takes a block for its own.
constexpr std::uint32_t blockLayout =
    0x00010000u | static_cast<std::uint32_t>(sizeof(pthread_mutex_t));

struct SharedBlock {
    std::uint64_t magic;
    std::uint32_t layout;
    std::uint32_t ready; // set last, once the mutex is initialised
    pthread_mutex_t mutex;
};

bool isSound(SharedBlock &block) {
    return std::atomic_ref<std::uint32_t>(block.ready).load(std::memory_order_acquire) == 1 &&
           block.magic == blockMagic && block.layout == blockLayout;
}

bool initialiseBlock(SharedBlock &block) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) {
        return false;
    }
    const bool configured =
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0;
    const bool initialised = configured && pthread_mutex_init(&block.mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    if (!initialised) {
        return false;
    }
    block.magic = blockMagic;
    block.layout = blockLayout;
    std::atomic_ref<std::uint32_t>(block.ready).store(1, std::memory_order_release);
    return true;
}

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    Descriptor(Descriptor &&other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    Descriptor &operator=(Descriptor &&other) noexcept {
        if (this != &other) {
            reset();
            descriptor_ = std::exchange(other.descriptor_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { reset(); }

    int get() const { return descriptor_; }
    explicit operator bool() const { return descriptor_ >= 0; }
    int release() { return std::exchange(descriptor_, -1); }
    void reset() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
            descriptor_ = -1;
        }
    }

  private:
    int descriptor_ = -1;
};

int flockRetrying(int descriptor, int operation) {
    int result;
    do {
        result = ::flock(descriptor, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Exclusive use of a directory among processes: flock(LOCK_EX) on it.
class DirectoryGuard {
  public:
    explicit DirectoryGuard(int descriptor)
        : descriptor_(descriptor), held_(flockRetrying(descriptor, LOCK_EX) == 0) {}
    ~DirectoryGuard() {
        if (held_) {
            ::flock(descriptor_, LOCK_UN);
        }
    }
    DirectoryGuard(const DirectoryGuard &) = delete;
    DirectoryGuard &operator=(const DirectoryGuard &) = delete;
    bool held() const { return held_; }

  private:
    int descriptor_;
    bool held_;
};

// ---------------------------------------------------------------------------
// Takes not given back, and the thread that made them
// ---------------------------------------------------------------------------

// Looked up once per thread; a child after fork looks its own up again.
thread_local pid_t cachedThreadId = 0;

pid_t currentThreadId() {
    if (cachedThreadId == 0) {
        cachedThreadId = ::gettid();
    }
    return cachedThreadId;
}

// Whether the thread of this process has ended for good. The kernel walks a
// thread's robust list before it forgets the thread, so nothing of that thread
// writes into a mapping afterwards. Any other answer counts as alive.
bool threadIsGone(pid_t thread) {
    return ::tgkill(::getpid(), thread, 0) != 0 && errno == ESRCH;
}

// The takes of one mutex by threads of this process that were not given back.
// Only the owner takes or gives back, so they are all the owner's, and the
// owner is remembered with them in one word.
class HeldTakes {
  public:
    // After a take by the calling thread: the mutex is this thread's now, so
    // another thread's takes are over.
    void taken() {
        const pid_t thread = currentThreadId();
        std::uint64_t seen = word_.load(std::memory_order_relaxed);
        std::uint64_t next;
        do {
            const Record record = unpack(seen);
            next = pack(thread, record.owner == thread ? record.count + 1 : 1);
        } while (!word_.compare_exchange_weak(seen, next, std::memory_order_acq_rel,
                                              std::memory_order_relaxed));
    }

    // After the calling thread gave one take back.
    void givenBack() {
        const pid_t thread = currentThreadId();
        std::uint64_t seen = word_.load(std::memory_order_relaxed);
        while (true) {
            const Record record = unpack(seen);
            if (record.owner != thread || record.count == 0) {
                return; // taken by another thread since
            }
            const std::uint64_t next = record.count == 1 ? 0 : pack(thread, record.count - 1);
            if (word_.compare_exchange_weak(seen, next, std::memory_order_acq_rel,
                                            std::memory_order_relaxed)) {
                return;
            }
        }
    }

    // Whether a thread of this process may own the mutex. The takes of a
    // thread that is gone are dropped; when in doubt they count.
    bool mayBeHeld() {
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

    // In a child after fork: its one thread owns nothing of the parent's.
    void forget() { word_.store(0, std::memory_order_relaxed); }

  private:
    static_assert(sizeof(pid_t) == sizeof(std::uint32_t));
    struct Record {
        pid_t owner;
        std::uint32_t count;
    };
    static std::uint64_t pack(pid_t owner, std::uint32_t count) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(owner)) << 32) | count;
    }
    static Record unpack(std::uint64_t word) {
        return {static_cast<pid_t>(static_cast<std::uint32_t>(word >> 32)),
                static_cast<std::uint32_t>(word)};
    }

    std::atomic<std::uint64_t> word_{0};
};

// ---------------------------------------------------------------------------
// Registry of directories and mapped objects of this process
// ---------------------------------------------------------------------------

struct Directory {
    uid_t owner = 0;
    std::string path;
    int descriptor = -1; // kept open for the life of the process
    dev_t device = 0;
    ino_t inode = 0;
    bool current = true; // false once the path leads to another directory
};

struct MappedObject {
    MappedObject(Directory &directory, std::string fileName, const struct stat &status,
                 Descriptor descriptor, SharedBlock *block)
        : directory(&directory), fileName(std::move(fileName)), device(status.st_dev),
          inode(status.st_ino), descriptor(std::move(descriptor)), block(block) {}
    ~MappedObject() { ::munmap(block, sizeof(SharedBlock)); }
    MappedObject(const MappedObject &) = delete;
    MappedObject &operator=(const MappedObject &) = delete;

    Directory *directory;
    std::string fileName;
    dev_t device;
    ino_t inode;
    Descriptor descriptor; // backs the mapping and pins the inode
    SharedBlock *block;
    std::size_t openHandles = 0; // handles of this process, under the registry mutex
    HeldTakes heldTakes;
    std::uint64_t lastUse = 0;
    bool detached = false;   // its file name leads elsewhere now
    bool idleAtTrim = false; // what the last trim found, under the registry mutex
};

// No handle of this process is open and no thread of it may own the mutex.
bool isIdle(MappedObject &object) {
    return object.openHandles == 0 && !object.heldTakes.mayBeHeld();
}

struct HandleState {
    MappedObject *object; // nothing once inherited by a child after fork
    int lockDescriptor;   // holds LOCK_SH for this handle
    // Every open handle of the process, under the registry mutex.
    HandleState *previous = nullptr;
    HandleState *next = nullptr;
};

// Idle mappings kept for a later open of the same object.
constexpr std::size_t idleMappingLimit = 64;

struct Registry {
    std::mutex mutex;
    std::vector<std::unique_ptr<Directory>> directories;
    std::vector<std::unique_ptr<MappedObject>> objects;
    HandleState *handles = nullptr;
    std::uint64_t useCounter = 0;
    bool exitSweepRegistered = false;
    std::atomic<bool> forked{false};
};

void lockRegistryBeforeFork();
void unlockRegistryInParent();
void unlockRegistryInChild();

// Never destroyed: handles are closed from thread-exit and exit handlers, after
// static objects may already be gone.
Registry &registry() {
    static Registry *const instance = [] {
        auto *created = new Registry;
        ::pthread_atfork(lockRegistryBeforeFork, unlockRegistryInParent, unlockRegistryInChild);
        return created;
    }();
    return *instance;
}

void lockRegistryBeforeFork() {
    registry().mutex.lock();
}
void unlockRegistryInParent() {
    registry().mutex.unlock();
}
void unlockRegistryInChild() {
    Registry &registry = pellandra::platform::registry();
    // The child's copies of the handles would keep the parent's objects alive
    // after the parent is gone: their descriptors are closed, without LOCK_UN,
    // which would drop the parent's lock too (a copy shares the parent's open
    // file description). The handles stay closed in the child; the child's
    // thread owns none of the mutexes, so the mappings may go like idle ones.
    HandleState *handle = registry.handles;
    while (handle != nullptr) {
        HandleState *const next = handle->next;
        ::close(handle->lockDescriptor);
        handle->lockDescriptor = -1;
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
    cachedThreadId = 0;
    // The directory descriptors are shared with the parent now, and so would
    // be their guard locks: they are reopened before the next use.
    registry.forked.store(true, std::memory_order_relaxed);
    registry.mutex.unlock();
}

void linkHandle(Registry &registry, HandleState &handle) {
    handle.next = registry.handles;
    if (registry.handles != nullptr) {
        registry.handles->previous = &handle;
    }
    registry.handles = &handle;
}

void unlinkHandle(Registry &registry, HandleState &handle) {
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

// Drops idle mappings that nobody can reach any more, and the least recently
// used idle ones beyond the limit. Mappings whose mutex a thread of this
// process may own stay.
void trimIdleObjects(Registry &registry) {
    for (auto &object : registry.objects) {
        object->idleAtTrim = isIdle(*object);
    }
    std::erase_if(registry.objects, [](const std::unique_ptr<MappedObject> &object) {
        return object->detached && object->idleAtTrim;
    });
    std::size_t idleCount = static_cast<std::size_t>(std::count_if(
        registry.objects.begin(), registry.objects.end(),
        [](const std::unique_ptr<MappedObject> &object) { return object->idleAtTrim; }));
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

// ---------------------------------------------------------------------------
// Object files
// ---------------------------------------------------------------------------

constexpr char spelledPrefix[] = "n.";
constexpr char digestPrefix[] = "h.";
// Longer spellings are replaced by a readable start and a digest, well within
// the 255 bytes that file systems allow for a name.
constexpr std::size_t spellingLimit = 180;
constexpr std::size_t readableStartLimit = 96;

bool isPlainCharacter(char16_t unit) {
    return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') ||
           (unit >= u'0' && unit <= u'9') || unit == u'_' || unit == u'-' || unit == u'.';
}

// Spells each UTF-16 unit: plain characters as themselves, every other one as
// "%" and four hexadecimal digits. Unit for unit, so distinct names (even with
// unpaired surrogates) never share a spelling.
std::string spell(std::u16string_view name) {
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string spelling;
    spelling.reserve(name.size());
    for (char16_t unit : name) {
        if (isPlainCharacter(unit)) {
            spelling.push_back(static_cast<char>(unit));
        } else {
            spelling.push_back('%');
            for (int shift = 12; shift >= 0; shift -= 4) {
                spelling.push_back(hexDigits[(unit >> shift) & 0xF]);
            }
        }
    }
    return spelling;
}

std::string nameDigest(std::u16string_view name) {
    std::string bytes;
    bytes.reserve(name.size() * 2);
    for (char16_t unit : name) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    unsigned char digest[64];
    const auto *input = reinterpret_cast<const unsigned char *>(bytes.data());
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    mbedtls_sha512(input, bytes.size(), digest, 0);
#else
    mbedtls_sha512_ret(input, bytes.size(), digest, 0);
#endif
    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string text;
    // 128 bits of the digest: no two names of one user meet by chance.
    for (int index = 0; index < 16; ++index) {
        text.push_back(hexDigits[digest[index] >> 4]);
        text.push_back(hexDigits[digest[index] & 0xF]);
    }
    return text;
}

bool isObjectFileName(const char *fileName) {
    const std::string_view text(fileName);
    return text.starts_with(spelledPrefix) || text.starts_with(digestPrefix);
}

bool unlinkName(const Directory &directory, const std::string &fileName) {
    return ::unlinkat(directory.descriptor, fileName.c_str(), 0) == 0 || errno == ENOENT;
}

Descriptor openObjectFile(const Directory &directory, const std::string &fileName, int flags) {
    int descriptor;
    do {
        descriptor = ::openat(directory.descriptor, fileName.c_str(),
                              flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
    } while (descriptor < 0 && errno == EINTR);
    return Descriptor(descriptor);
}

// A second descriptor of the file at the name, which must still be the same file.
Descriptor reopenSameFile(const Directory &directory, const std::string &fileName,
                          const struct stat &expected) {
    Descriptor descriptor = openObjectFile(directory, fileName, O_RDWR);
    struct stat status;
    if (!descriptor || ::fstat(descriptor.get(), &status) != 0 ||
        status.st_dev != expected.st_dev || status.st_ino != expected.st_ino) {
        return Descriptor();
    }
    return descriptor;
}

SharedBlock *mapBlock(int descriptor) {
    void *address =
        ::mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    return address == MAP_FAILED ? nullptr : static_cast<SharedBlock *>(address);
}

// Whether the mutex is free and sound, so that a first handle may use it as if
// it were new. Called only while no handle of the object is open anywhere.
bool isFreeAndSound(MappedObject &object) {
    if (!isSound(*object.block) || object.heldTakes.mayBeHeld()) {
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

HandleState *startHandle(Registry &registry, MappedObject &object, Descriptor lockDescriptor) {
    if (flockRetrying(lockDescriptor.get(), LOCK_SH | LOCK_NB) != 0) {
        return nullptr;
    }
    auto *state = new HandleState{&object, lockDescriptor.get()};
    lockDescriptor.release();
    linkHandle(registry, *state);
    ++object.openHandles;
    object.lastUse = ++registry.useCounter;
    return state;
}

// Makes a fresh object under the guard: a new file, never memory reused in place.
HandleState *createObject(Registry &registry, Directory &directory, const std::string &fileName) {
    Descriptor descriptor = openObjectFile(directory, fileName, O_RDWR | O_CREAT | O_EXCL);
    if (!descriptor) {
        return nullptr;
    }
    struct stat status;
    SharedBlock *block = nullptr;
    // The mode is set again because the umask may have narrowed or the file
    // system widened it; the size zero-fills the block.
    if (::fchmod(descriptor.get(), 0600) != 0 ||
        ::ftruncate(descriptor.get(), sizeof(SharedBlock)) != 0 ||
        ::fstat(descriptor.get(), &status) != 0 ||
        (block = mapBlock(descriptor.get())) == nullptr) {
        unlinkName(directory, fileName);
        return nullptr;
    }
    if (!initialiseBlock(*block)) {
        ::munmap(block, sizeof(SharedBlock));
        unlinkName(directory, fileName);
        return nullptr;
    }
    registry.objects.push_back(
        std::make_unique<MappedObject>(directory, fileName, status, std::move(descriptor), block));
    MappedObject &object = *registry.objects.back();
    HandleState *state = nullptr;
    if (Descriptor lockDescriptor = reopenSameFile(directory, fileName, status)) {
        state = startHandle(registry, object, std::move(lockDescriptor));
    }
    if (state == nullptr) {
        unlinkName(directory, fileName);
        object.detached = true;
    }
    return state;
}

// Opens the object of the file name, or creates it; under the directory guard.
HandleState *openObject(Registry &registry, Directory &directory, const std::string &fileName) {
    // Each turn either opens, creates, fails, or removes one unusable file.
    for (int turn = 0; turn < 4; ++turn) {
        Descriptor descriptor = openObjectFile(directory, fileName, O_RDWR);
        if (!descriptor) {
            if (errno == ENOENT) {
                return createObject(registry, directory, fileName);
            }
            // A symbolic link at the name is never followed; it is replaced.
            if (errno == ELOOP && unlinkName(directory, fileName)) {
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
                !unlinkName(directory, fileName)) {
                return nullptr;
            }
            detachObjectsOf(registry, status);
            continue;
        }

        MappedObject *object = findObject(registry, status);
        Descriptor lockDescriptor;
        if (object != nullptr) {
            lockDescriptor = std::move(descriptor);
        } else {
            SharedBlock *block = mapBlock(descriptor.get());
            if (block == nullptr) {
                return nullptr;
            }
            registry.objects.push_back(std::make_unique<MappedObject>(
                directory, fileName, status, std::move(descriptor), block));
            object = registry.objects.back().get();
            lockDescriptor = reopenSameFile(directory, fileName, status);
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
            if (!unlinkName(directory, fileName)) {
                return nullptr;
            }
            continue;
        }
        if (errno != EWOULDBLOCK || !isSound(*object->block)) {
            return nullptr;
        }
        return startHandle(registry, *object, std::move(lockDescriptor));
    }
    return nullptr;
}

// Removes the files that no handle holds: they stand for no object any more.
// Under the guard.
void sweepUnusedObjects(Registry &registry, Directory &directory) {
    const int scanDescriptor =
        ::openat(directory.descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scanDescriptor < 0) {
        return;
    }
    DIR *scan = ::fdopendir(scanDescriptor);
    if (scan == nullptr) {
        ::close(scanDescriptor);
        return;
    }
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(scan)) {
        if (isObjectFileName(entry->d_name)) {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(scan);
    for (const std::string &name : names) {
        Descriptor descriptor = openObjectFile(directory, name, O_RDONLY);
        if (!descriptor) {
            if (errno == ELOOP) {
                unlinkName(directory, name);
            }
            continue;
        }
        struct stat status;
        if (::fstat(descriptor.get(), &status) == 0 && S_ISREG(status.st_mode) &&
            flockRetrying(descriptor.get(), LOCK_EX | LOCK_NB) == 0 &&
            unlinkName(directory, name)) {
            detachObjectsOf(registry, status);
        }
    }
}

void sweepAtExit() {
    Registry &registry = pellandra::platform::registry();
    std::lock_guard lock(registry.mutex);
    const uid_t owner = ::geteuid();
    for (auto &directory : registry.directories) {
        if (directory->current && directory->owner == owner &&
            !registry.forked.load(std::memory_order_relaxed)) {
            DirectoryGuard guard(directory->descriptor);
            if (guard.held()) {
                sweepUnusedObjects(registry, *directory);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The user's directory
// ---------------------------------------------------------------------------

constexpr const char *directoryBases[] = {"/dev/shm", "/tmp"};

void reopenDirectoriesAfterFork(Registry &registry) {
    for (auto &directory : registry.directories) {
        const int reopened =
            ::open(directory->path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat status;
        if (reopened >= 0 && ::fstat(reopened, &status) == 0 &&
            status.st_dev == directory->device && status.st_ino == directory->inode) {
            ::close(directory->descriptor);
            directory->descriptor = reopened;
            continue;
        }
        if (reopened >= 0) {
            ::close(reopened);
        }
        directory->current = false;
    }
    registry.forked.store(false, std::memory_order_relaxed);
}

Directory *openUserDirectory(Registry &registry, uid_t owner) {
    for (const char *base : directoryBases) {
        const std::string path = std::string(base) + "/pellandra-locks-" + std::to_string(owner);
        const posix::PrivateDirectory opened = posix::openPrivateDirectory(path, owner);
        if (opened.outcome == posix::PrivateDirectoryOutcome::Refused) {
            continue;
        }
        if (opened.outcome == posix::PrivateDirectoryOutcome::Failed) {
            return nullptr;
        }
        Descriptor descriptor(opened.descriptor);
        struct stat status;
        if (::fstat(descriptor.get(), &status) != 0) {
            return nullptr;
        }
        auto directory = std::make_unique<Directory>();
        directory->owner = owner;
        directory->path = path;
        directory->device = status.st_dev;
        directory->inode = status.st_ino;
        directory->descriptor = descriptor.release();
        registry.directories.push_back(std::move(directory));
        Directory &added = *registry.directories.back();
        {
            // Files of processes that died with their handles open.
            DirectoryGuard guard(added.descriptor);
            if (guard.held()) {
                sweepUnusedObjects(registry, added);
            }
        }
        if (!registry.exitSweepRegistered) {
            registry.exitSweepRegistered = std::atexit(sweepAtExit) == 0;
        }
        return &added;
    }
    return nullptr;
}

// The effective user's directory; under the registry mutex.
Directory *currentDirectory(Registry &registry) {
    if (registry.forked.load(std::memory_order_relaxed)) {
        reopenDirectoriesAfterFork(registry);
    }
    const uid_t owner = ::geteuid();
    for (auto &directory : registry.directories) {
        if (directory->owner != owner || !directory->current) {
            continue;
        }
        struct stat status;
        if (::lstat(directory->path.c_str(), &status) == 0 && status.st_dev == directory->device &&
            status.st_ino == directory->inode) {
            return directory.get();
        }
        // Removed or replaced: the objects of the user are where the path leads now.
        directory->current = false;
    }
    return openUserDirectory(registry, owner);
}

// A few words on why an object could not be had, from the error of the step that failed.
const char *reasonOf(int error) {
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return "no space";
    case EMFILE:
    case ENFILE:
        return "no descriptor";
    case ENOMEM:
        return "no memory";
    case EACCES:
    case EPERM:
        return "no access";
    default:
        return "the lock file cannot be used";
    }
}

HandleState *stateOf(void *state) {
    return static_cast<HandleState *>(state);
}

} // namespace

// ---------------------------------------------------------------------------
// The store, as the tests see it
// ---------------------------------------------------------------------------

namespace posix {

std::optional<std::string> namedMutexFileName(std::u16string_view name) {
    if (name.find(u'\\') != std::u16string_view::npos ||
        name.find(u'\0') != std::u16string_view::npos) {
        return std::nullopt;
    }
    std::string spelling = spell(name);
    if (spelling.size() <= spellingLimit) {
        return spelledPrefix + spelling;
    }
    std::size_t start = readableStartLimit;
    // Never cut inside the "%XXXX" of one unit.
    const std::size_t escape = spelling.rfind('%', start);
    if (escape != std::string::npos && escape + 5 > start) {
        start = escape;
    }
    return digestPrefix + spelling.substr(0, start) + "." + nameDigest(name);
}

std::optional<std::string> namedMutexDirectory() {
    try {
        Registry &registry = platform::registry();
        std::lock_guard lock(registry.mutex);
        if (Directory *directory = currentDirectory(registry)) {
            return directory->path;
        }
    } catch (const std::bad_alloc &) {
    }
    return std::nullopt;
}

PrivateDirectory openPrivateDirectory(const std::string &path, uid_t owner) {
    const auto refusedOrFailed = [](int error) {
        switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
        case EACCES:
        case EPERM:
        case EROFS:
            return PrivateDirectory{PrivateDirectoryOutcome::Refused, -1};
        default:
            return PrivateDirectory{PrivateDirectoryOutcome::Failed, -1};
        }
    };
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return refusedOrFailed(errno);
    }
    Descriptor descriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!descriptor) {
        return refusedOrFailed(errno);
    }
    struct stat status;
    if (::fstat(descriptor.get(), &status) != 0) {
        return {PrivateDirectoryOutcome::Failed, -1};
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != owner) {
        return {PrivateDirectoryOutcome::Refused, -1};
    }
    if ((status.st_mode & 07777) != 0700 && ::fchmod(descriptor.get(), 0700) != 0) {
        return {PrivateDirectoryOutcome::Refused, -1};
    }
    return {PrivateDirectoryOutcome::Opened, descriptor.release()};
}

} // namespace posix

// ---------------------------------------------------------------------------
// NamedMutex
// ---------------------------------------------------------------------------

std::optional<NamedMutex> NamedMutex::createOrOpen(std::u16string_view name, std::string *whyNot) {
    const auto refuse = [whyNot](const char *reason) -> std::optional<NamedMutex> {
        if (whyNot != nullptr) {
            try {
                *whyNot = reason;
            } catch (const std::bad_alloc &) {
            }
        }
        return std::nullopt;
    };
    try {
        const std::optional<std::string> fileName = posix::namedMutexFileName(name);
        if (!fileName) {
            return refuse("name refused");
        }
        Registry &registry = platform::registry();
        std::lock_guard lock(registry.mutex);
        Directory *directory = currentDirectory(registry);
        if (directory == nullptr) {
            return refuse("no usable lock folder");
        }
        HandleState *state = nullptr;
        int error = 0;
        {
            DirectoryGuard guard(directory->descriptor);
            if (!guard.held()) {
                return refuse(reasonOf(errno));
            }
            state = openObject(registry, *directory, *fileName);
            error = errno;
        }
        trimIdleObjects(registry);
        if (state == nullptr) {
            return refuse(reasonOf(error));
        }
        return NamedMutex(state);
    } catch (const std::bad_alloc &) {
        return refuse("no memory");
    }
}

NamedMutex::NamedMutex(NamedMutex &&other) noexcept
    : state_(std::exchange(other.state_, nullptr)) {}

NamedMutex &NamedMutex::operator=(NamedMutex &&other) noexcept {
    if (this != &other) {
        close();
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

NamedMutex::~NamedMutex() {
    close();
}

bool NamedMutex::isOpen() const noexcept {
    return state_ != nullptr && stateOf(state_)->object != nullptr;
}

bool NamedMutex::sharesObjectWith(const NamedMutex &other) const noexcept {
    return isOpen() && other.isOpen() && stateOf(state_)->object == stateOf(other.state_)->object;
}

WaitResult NamedMutex::wait(std::uint32_t timeoutMilliseconds) {
    HandleState *state = stateOf(state_);
    if (state == nullptr || state->object == nullptr) {
        return WaitResult::Failed;
    }
    pthread_mutex_t *mutex = &state->object->block->mutex;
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
        state->object->heldTakes.taken();
        return WaitResult::Taken;
    case EOWNERDEAD:
        // The caller owns it now, as the owner's successor.
        state->object->heldTakes.taken();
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
    HandleState *state = stateOf(state_);
    if (state == nullptr || state->object == nullptr) {
        return false;
    }
    // EPERM unless the calling thread owns the mutex.
    if (::pthread_mutex_unlock(&state->object->block->mutex) != 0) {
        return false;
    }
    state->object->heldTakes.givenBack();
    return true;
}

void NamedMutex::close() noexcept {
    HandleState *state = stateOf(std::exchange(state_, nullptr));
    if (state == nullptr) {
        return;
    }
    Registry &registry = platform::registry();
    std::lock_guard lock(registry.mutex);
    // Dropping LOCK_SH is the whole of closing: the next first handle decides
    // whether what is left is still usable. An inherited handle is closed already.
    if (state->object != nullptr) {
        unlinkHandle(registry, *state);
        ::close(state->lockDescriptor);
        --state->object->openHandles;
    }
    delete state;
    trimIdleObjects(registry);
}

} // namespace pellandra::platform
