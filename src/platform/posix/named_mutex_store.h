// The store of lock files: where the named mutexes of one user live on POSIX
// systems, for the implementation and for the tests that check the store
// from outside.
//
// Each user has one directory, mode 0700, named with the uid alone: on
// /dev/shm when a directory can be made there, else under /tmp. A directory of
// that name that is not the user's own (another user's, a link, a file, one
// open to others) is refused, never replaced or passed by: the user's objects
// cannot be had until it is removed. Each object is one file of mode 0600 in
// the directory, whose name is derived from the object name.
#pragma once

#include "platform/platform.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/named_mutex_registry.h"

#include <optional>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace pellandra::platform::posix {

// The file name that stands for the object name, or nothing when the name is
// refused (it holds a backslash or a U+0000). Short names are spelt out; names
// whose spelling would be too long get a readable start and their fingerprint.
std::optional<std::string> namedMutexFileName(std::u16string_view name,
                                              NameFingerprint fingerprint);

// What the file name of a shared board starts with, before the name that a
// mutex of the same name would have: a board and a mutex never share a file.
inline constexpr char boardFilePrefix[] = "b.";

// The path of the effective user's directory of objects, creating the
// directory when it is missing. Nothing when no usable directory exists;
// `failure`, when given, then tells why.
std::optional<std::string> namedMutexDirectory(NamedMutexFailure *failure = nullptr);

// The places for the user's directory, in the order they are tried: the
// first that holds or can take one.
inline constexpr const char *objectFolderBases[] = {"/dev/shm", "/tmp"};

// The user's directory in one of those places.
std::string userObjectFolder(const char *base, uid_t owner);

// How opening a private directory ended.
enum class PrivateDirectoryOutcome {
    Opened,   // `descriptor` is open on the directory
    Refused,  // something that is not the owner's own stands there; `refusal` tells what
    Unusable, // the place holds no directory of the owner's and cannot take one
              // (missing, read-only, closed to the owner): another place may
    Failed,   // a passing failure (no space, no descriptors, ...); `error` tells which
};

struct PrivateDirectory {
    PrivateDirectoryOutcome outcome = PrivateDirectoryOutcome::Failed;
    Descriptor descriptor;
    std::string refusal; // for Refused, after the path: "is owned by uid 1234", ...
    int error = 0;       // for Failed
};

// Opens the directory at `path`, creating it with mode 0700 when it is
// missing. An existing one must be a directory, not a symbolic link, belong to
// `owner` and have mode 0700; one just made is set to 0700 in case the file
// mode mask narrowed it.
PrivateDirectory openPrivateDirectory(const std::string &path, uid_t owner);

// Opens the existing directory at `path` and judges it as openPrivateDirectory
// does; `made` when it was made a moment ago (its mode is then set to 0700).
// Failed with ENOENT when nothing is there.
PrivateDirectory examinePrivateDirectory(const std::string &path, uid_t owner, bool made);

// ---------------------------------------------------------------------------
// For the implementation
// ---------------------------------------------------------------------------

// flock, tried again when a signal interrupts it.
int flockRetrying(int descriptor, int operation);

// The file name of the guard of an object's name: "g." and the object's file name.
std::string guardFileName(const std::string &objectFileName);

// Exclusive use of one object's name among the threads of all processes, for
// opening, making, replacing or removing its file: flock(LOCK_EX) on a guard
// file of that name alone, so that a process stopped while it holds one
// holds up nobody else's names. The guard file exists while the guard is held
// or waited for; its holder removes it, and a waiter that finds the name no
// longer leads to the file it locked tries again. The guard also holds
// flock(LOCK_SH) on the folder, where builds that guard the whole folder
// take LOCK_EX.
class ObjectGuard {
  public:
    enum class Wait {
        Bounded, // a holder that does not let go within objectGuardWaitLimit fails it
        Never,   // one try
    };
    ObjectGuard(int directoryDescriptor, const std::string &objectFileName, Wait wait);
    ~ObjectGuard();
    ObjectGuard(const ObjectGuard &) = delete;
    ObjectGuard &operator=(const ObjectGuard &) = delete;
    bool held() const { return static_cast<bool>(descriptor_); }
    // Why it is not held: EWOULDBLOCK when another holds it still, or the
    // error of the step that failed.
    int error() const { return error_; }

  private:
    int directoryDescriptor_;
    std::string fileName_;
    Descriptor folderDescriptor_; // holds LOCK_SH on the folder while the guard is held
    Descriptor descriptor_;
    int error_ = 0;
};

// How long an open waits for the guard of its name: the guard is held for a
// few system calls, so a holder that keeps it this long is stopped or stuck,
// and the object counts as one that cannot be had.
inline constexpr int objectGuardWaitLimit = 500; // milliseconds

// Removes the files of up to `limit` names of the directory that no handle
// holds (and guard files that nobody holds), going on where the previous step
// of the process stopped and starting over at the end: the folder is tidied
// bit by bit, never all at once. Never waits; under the registry mutex.
void sweepSomeUnusedObjects(Registry &registry, Directory &directory, int limit);

// Names that one opening of an object examines for the bounded sweep, and
// those that the end of the process examines.
inline constexpr int sweepStepPerOpen = 4;
inline constexpr int sweepStepAtExit = 16;

// Removes the name from the directory; true when it is gone.
bool unlinkName(const Directory &directory, const std::string &fileName);

// Opens an object file of the directory, never through a symbolic link.
Descriptor openObjectFile(const Directory &directory, const std::string &fileName, int flags);

// A second descriptor of the file at the name, which must still be the same file.
Descriptor reopenSameFile(const Directory &directory, const std::string &fileName,
                          const struct stat &expected);

// The effective user's directory, opened once per process; under the registry
// mutex. Nothing when there is none, with the reason in `failure`.
Directory *currentDirectory(Registry &registry, NamedMutexFailure &failure);

// A few words on why an object could not be had, from the error of the step
// that failed: "no space", "no descriptor", "held up by another process", ...
const char *reasonOf(int error);

} // namespace pellandra::platform::posix
