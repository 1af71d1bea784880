// The process-wide registry of the named mutexes' directories, mapped objects
// and open handles.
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
#pragma once

#include "platform/platform.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/named_mutex_block.h"

#include <atomic>
#include <cstdint>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace pellandra::platform::posix {

// The takes of one mutex by threads of this process that were not given back.
// Only the owner takes or gives back, so they are all the owner's, and the
// owner is remembered with them in one word.
class HeldTakes {
  public:
    // After a take by the calling thread: the mutex is this thread's now, so
    // another thread's takes are over.
    void taken();

    // After the calling thread gave one take back.
    void givenBack();

    // Whether a thread of this process may own the mutex. The takes of a
    // thread that is gone are dropped; when in doubt they count.
    bool mayBeHeld();

    // In a child after fork: its one thread owns nothing of the parent's.
    void forget() { word_.store(0, std::memory_order_relaxed); }

  private:
    std::atomic<std::uint64_t> word_{0};
};

// A user's directory of objects.
struct Directory {
    Directory() = default;
    ~Directory();
    Directory(const Directory &) = delete;
    Directory &operator=(const Directory &) = delete;

    uid_t owner = 0;
    std::string path;
    Descriptor descriptor; // kept open for the life of the process
    dev_t device = 0;
    ino_t inode = 0;
    bool current = true; // false once the path leads to another directory
    // Where the bounded sweep goes on, on a descriptor of its own, under the
    // registry mutex; nothing before the first step and after a fork.
    DIR *sweepScan = nullptr;
};

// An object file mapped in this process.
struct MappedObject {
    MappedObject(Directory &directory, std::string fileName, const struct stat &status,
                 Descriptor descriptor, SharedBlock *block)
        : directory(&directory), fileName(std::move(fileName)),
          path(directory.path + "/" + this->fileName), device(status.st_dev), inode(status.st_ino),
          descriptor(std::move(descriptor)), block(block) {}
    ~MappedObject() { unmapBlock(block); }
    MappedObject(const MappedObject &) = delete;
    MappedObject &operator=(const MappedObject &) = delete;

    Directory *directory;
    std::string fileName;
    std::string path; // where the file was named when it was mapped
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

struct Registry {
    std::mutex mutex;
    std::vector<std::unique_ptr<Directory>> directories;
    std::vector<std::unique_ptr<MappedObject>> objects;
    NamedMutexState *handles = nullptr;
    std::uint64_t useCounter = 0;
    bool exitSweepRegistered = false;
    std::atomic<bool> forked{false};
};

// The one registry of the process. Never destroyed: handles are closed from
// thread-exit and exit handlers, after static objects may already be gone.
Registry &registry();

// Whether the thread of this process has ended for good. The kernel walks a
// thread's robust list before it forgets the thread, so nothing of that thread
// writes into a mapping afterwards. Any other answer counts as alive.
bool threadIsGone(pid_t thread);

// In a child after fork: the thread looks its identifier up again.
void forgetThreadIdentifier();

// Every open handle of the process is in the registry's list, under its mutex.
void linkHandle(Registry &registry, NamedMutexState &handle);
void unlinkHandle(Registry &registry, NamedMutexState &handle);

MappedObject *findObject(Registry &registry, const struct stat &status);

// Marks the mappings of this file as no longer reachable by its name.
void detachObjectsOf(Registry &registry, const struct stat &status);

// No handle of this process is open and no thread of it may own the mutex.
bool isIdle(MappedObject &object);

// Drops idle mappings that nobody can reach any more, and the least recently
// used idle ones beyond the limit. Mappings whose mutex a thread of this
// process may own stay.
void trimIdleObjects(Registry &registry);

// Fork handling (named_mutex_fork.cpp): installed once with the registry.
void installForkHandlers();
// Before the first use of the directories in a child after fork.
void reopenDirectoriesAfterFork(Registry &registry);

} // namespace pellandra::platform::posix

namespace pellandra::platform {

// One open handle.
struct NamedMutexState {
    posix::MappedObject *object;      // nothing once inherited by a child after fork
    posix::Descriptor lockDescriptor; // holds LOCK_SH for this handle
    // Every open handle of the process, under the registry mutex.
    NamedMutexState *previous = nullptr;
    NamedMutexState *next = nullptr;
};

} // namespace pellandra::platform
