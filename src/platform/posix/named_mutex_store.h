// Where the named mutexes of one user live on POSIX systems, for the
// implementation and for the tests that check the store from outside.
//
// Each user has one directory, mode 0700, named with the uid: on /dev/shm when
// that is usable, else under /tmp. Each object is one file of mode 0600 in it,
// whose name is derived from the object name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace pellandra::platform::posix {

// The file name that stands for the object name, or nothing when the name is
// refused (it holds a backslash or a U+0000). Short names are spelt out; names
// whose spelling would be too long get a readable start and a digest.
std::optional<std::string> namedMutexFileName(std::u16string_view name);

// The path of the effective user's directory of objects, creating the
// directory when it is missing. Nothing when no usable directory exists.
std::optional<std::string> namedMutexDirectory();

// How opening a private directory ended.
enum class PrivateDirectoryOutcome {
    Opened,  // `descriptor` is open on the directory
    Refused, // something else stands there for good: a link, a file, another user's directory
    Failed,  // a passing failure (no descriptors, no memory, ...)
};

struct PrivateDirectory {
    PrivateDirectoryOutcome outcome = PrivateDirectoryOutcome::Failed;
    int descriptor = -1; // owned by the caller when Opened
};

// Opens the directory at `path`, creating it with mode 0700 when it is missing.
// A symbolic link is not followed; the opened directory must belong to `owner`,
// and its mode is set to 0700 when it grants more.
PrivateDirectory openPrivateDirectory(const std::string &path, uid_t owner);

} // namespace pellandra::platform::posix
