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

// Creates every missing directory leading to the file with owner-only
// permissions. Directories that exist already are left as they are.
bool createParentDirectories(const std::string &path, std::string &why) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (path[slash - 1] == '/') {
            continue;
        }
        const std::string directory = path.substr(0, slash);
        if (::mkdir(directory.c_str(), 0700) == 0) {
            continue;
        }
        if (errno != EEXIST) {
            why = "cannot create directory " + directory + ": " + errorText(errno);
            return false;
        }
        struct stat status {};
        if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            why = directory + " is not a directory";
            return false;
        }
    }
    return true;
}

// Fills an opened file and makes it durable; the file is owner-only.
bool fillPrivateFile(Descriptor &file, std::string_view content, std::string &why) {
    if (::fchmod(file.get(), 0600) != 0 || !writeAll(file.get(), content) ||
        ::fsync(file.get()) != 0) {
        why = "cannot write: " + errorText(errno);
        return false;
    }
    if (!file.close()) {
        why = "cannot write: " + errorText(errno);
        return false;
    }
    return true;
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

bool writePrivateFile(const std::string &path, std::string_view content, bool replace,
                      std::string &why) {
    why.clear();
    if (!isUsablePath(path) || path.back() == '/') {
        why = "not a file name: " + path;
        return false;
    }
    if (!createParentDirectories(path, why)) {
        return false;
    }
    if (!replace) {
        Descriptor file = openRetrying(
            path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (!file.valid()) {
            why = errno == EEXIST ? "a file exists already at " + path
                                  : "cannot create " + path + ": " + errorText(errno);
            return false;
        }
        if (!fillPrivateFile(file, content, why)) {
            ::unlink(path.c_str());
            return false;
        }
        return true;
    }
    // A replacement is written aside and renamed over the old file: readers
    // see the old content or the new one, never a part, and a symbolic link
    // at the path is replaced rather than followed.
    std::string temporary = path + ".XXXXXX";
    Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.valid()) {
        why = "cannot create " + temporary + ": " + errorText(errno);
        return false;
    }
    if (!fillPrivateFile(file, content, why)) {
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        why = "cannot replace " + path + ": " + errorText(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace pellandra::platform
