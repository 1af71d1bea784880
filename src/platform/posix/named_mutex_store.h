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
// directory when it is missing. Nothing when no usable directory exists.
std::optional<std::string> namedMutexDirectory();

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

// ---------------------------------------------------------------------------
// For the implementation
// ---------------------------------------------------------------------------

// flock, tried again when a signal interrupts it.
int flockRetrying(int descriptor, int operation);

// Exclusive use of a directory among processes: flock(LOCK_EX) on it.
class DirectoryGuard {
  public:
    explicit DirectoryGuard(int descriptor)
        : descriptor_(descriptor), held_(flockRetrying(descriptor, LOCK_EX) == 0) {}
    ~DirectoryGuard() {
        if (held_) {
            flockRetrying(descriptor_, LOCK_UN);
        }
    }
    DirectoryGuard(const DirectoryGuard &) = delete;
    DirectoryGuard &operator=(const DirectoryGuard &) = delete;
    bool held() const { return held_; }

  private:
    int descriptor_;
    bool held_;
};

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
// that failed: "no space", "no descriptor", ...
const char *reasonOf(int error);

} // namespace pellandra::platform::posix
