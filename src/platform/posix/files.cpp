// Files on POSIX: the log's appends, the configuration reader and the files
// that only their owner may see.
#include "platform/common/limited_read.h"
#include "platform/common/text_file_stream.h"
#include "platform/platform.h"
#include "platform/posix/descriptor.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace pellandra::platform {

namespace {

using posix::Descriptor;

// A zero byte would silently shorten the name the system sees.
bool isUsablePath(const std::string &path) {
    return !path.empty() && path.find('\0') == std::string::npos;
}

std::string errorText(int error) {
    char buffer[256] = {};
    return strerror_r(error, buffer, sizeof buffer);
}

Descriptor openRetrying(const char *path, int flags, mode_t mode = 0) {
    while (true) {
        const int descriptor = ::open(path, flags, mode);
        if (descriptor >= 0 || errno != EINTR) {
            return Descriptor(descriptor);
        }
    }
}

// Writes all bytes, going on after a signal or a partial write.
bool writeAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Creates every missing directory leading to the file for its owner alone,
// whatever the umask. Directories that exist already are left as they are.
bool createParentDirectories(const std::string &path, std::string &why) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (path[slash - 1] == '/') {
            continue;
        }
        const std::string directory = path.substr(0, slash);
        if (::mkdir(directory.c_str(), 0700) == 0) {
            // The umask may have taken bits away; the owner needs all three.
            if (::chmod(directory.c_str(), 0700) != 0) {
                why = "cannot create the directory " + directory + ": " + errorText(errno);
                return false;
            }
            continue;
        }
        const int error = errno;
        struct stat status {};
        if (error == EEXIST && ::stat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            continue;
        }
        why =
            "cannot create the directory " + directory + ": " +
            (error == EEXIST ? std::string("a file of that name is in the way") : errorText(error));
        return false;
    }
    return true;
}

// What stands at the path now, judged as writePrivateFile judges it.
PrivateFileWriteError judgeWhatStandsThere(const std::string &path, bool replace,
                                           std::string &why) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            return PrivateFileWriteError::None;
        }
        why = errorText(errno);
        return PrivateFileWriteError::Unwritable;
    }
    if (S_ISLNK(status.st_mode)) {
        return PrivateFileWriteError::Link;
    }
    if (!replace) {
        return PrivateFileWriteError::Exists;
    }
    if (!S_ISREG(status.st_mode)) {
        return PrivateFileWriteError::NotRegular;
    }
    if (status.st_uid != ::geteuid()) {
        return PrivateFileWriteError::WrongOwner;
    }
    return PrivateFileWriteError::None;
}

// Fills an opened file and makes it durable; the file is owner-only.
bool fillPrivateFile(Descriptor &file, std::string_view content, std::string &why) {
    if (::fchmod(file.get(), 0600) != 0 || !writeAll(file.get(), content) ||
        ::fsync(file.get()) != 0) {
        why = errorText(errno);
        return false;
    }
    if (!file.close()) {
        why = errorText(errno);
        return false;
    }
    return true;
}

// Renames `from` to `to` unless something stands at `to` (EEXIST then). A
// file system that cannot be asked so gets a second name for the file, which
// fails alike, and the first name goes.
bool placeWithoutReplacing(const std::string &from, const std::string &to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    if (::link(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

// Makes a renaming in the directory of `path` durable. A failure changes
// nothing that a reader sees, so it is not reported.
void syncDirectoryOf(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : path.substr(0, slash);
    const Descriptor handle =
        openRetrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (handle.valid()) {
        ::fsync(handle.get());
    }
}

} // namespace

bool appendToFile(const std::string &path, std::string_view bytes) {
    if (!isUsablePath(path)) {
        return false;
    }
    // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; it
    // changes nothing for a regular file.
    Descriptor file = openRetrying(
        path.c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (!file.valid()) {
        return false;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::geteuid()) {
        return false;
    }
    // With O_APPEND one write lands as a whole at the end of the file, so
    // lines of concurrent writers never interleave.
    return writeAll(file.get(), bytes);
}

std::optional<TextFileReader> TextFileReader::open(const std::string &path) {
    if (!isUsablePath(path)) {
        return std::nullopt;
    }
    Descriptor file = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (!file.valid()) {
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    FILE *stream = ::fdopen(file.get(), "r");
    if (stream == nullptr) {
        return std::nullopt;
    }
    file.release();
    if (TextFileStream *adopted = adoptTextFile(stream)) {
        return TextFileReader(adopted);
    }
    return std::nullopt;
}

PrivateFileError readPrivateFile(const std::string &path, std::size_t maximumSize,
                                 std::string &content) {
    content.clear();
    if (!isUsablePath(path)) {
        return PrivateFileError::Missing;
    }
    Descriptor file =
        openRetrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (!file.valid()) {
        switch (errno) {
        case ENOENT:
        case ENOTDIR:
            return PrivateFileError::Missing;
        case ELOOP:
            return PrivateFileError::NotRegular;
        default:
            return PrivateFileError::Unreadable;
        }
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return PrivateFileError::Unreadable;
    }
    if (!S_ISREG(status.st_mode)) {
        return PrivateFileError::NotRegular;
    }
    if (status.st_uid != ::geteuid()) {
        return PrivateFileError::WrongOwner;
    }
    if ((status.st_mode & 077) != 0) {
        return PrivateFileError::OpenToOthers;
    }
    if (static_cast<std::uint64_t>(status.st_size) > maximumSize) {
        return PrivateFileError::TooLarge;
    }
    return readUpToLimit(static_cast<std::size_t>(status.st_size), maximumSize, content,
                         [&](char *buffer, std::size_t size) -> std::optional<std::size_t> {
                             while (true) {
                                 const ssize_t got = ::read(file.get(), buffer, size);
                                 if (got >= 0) {
                                     return static_cast<std::size_t>(got);
                                 }
                                 if (errno != EINTR) {
                                     return std::nullopt;
                                 }
                             }
                         });
}

void wipeBuffer(void *buffer, std::size_t size) noexcept {
    explicit_bzero(buffer, size);
}

PrivateFileWriteError writePrivateFile(const std::string &path, std::string_view content,
                                       bool replace, std::string &why) {
    why.clear();
    if (!isUsablePath(path) || path.back() == '/') {
        why = "not a file name";
        return PrivateFileWriteError::Unwritable;
    }
    if (!createParentDirectories(path, why)) {
        return PrivateFileWriteError::NoDirectory;
    }
    if (const PrivateFileWriteError found = judgeWhatStandsThere(path, replace, why);
        found != PrivateFileWriteError::None) {
        return found;
    }
    std::string temporary = path + ".XXXXXX";
    Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.valid()) {
        why = errorText(errno);
        return PrivateFileWriteError::Unwritable;
    }
    if (!fillPrivateFile(file, content, why)) {
        ::unlink(temporary.c_str());
        return PrivateFileWriteError::Unwritable;
    }
    // A rename replaces whatever stands at the path by then, a link too,
    // without following it; a new file takes the path only while nothing
    // stands there.
    if (!(replace ? ::rename(temporary.c_str(), path.c_str()) == 0
                  : placeWithoutReplacing(temporary, path))) {
        const int error = errno;
        ::unlink(temporary.c_str());
        if (error == EEXIST) {
            const PrivateFileWriteError found = judgeWhatStandsThere(path, false, why);
            return found == PrivateFileWriteError::None ? PrivateFileWriteError::Exists : found;
        }
        why = errorText(error);
        return PrivateFileWriteError::Unwritable;
    }
    syncDirectoryOf(path);
    return PrivateFileWriteError::None;
}

} // namespace pellandra::platform
