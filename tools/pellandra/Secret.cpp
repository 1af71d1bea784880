// The secret generate subcommand on POSIX: a new envelope secret, written so
// that only its owner can read it, in the place where the library looks for
// it; and how this system names and mends that file.
#include "Commands.h"
#include "SecretText.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <span>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pellandra::command {

namespace {

constexpr mode_t secretFileMode = 0600;
constexpr mode_t secretDirectoryMode = 0700;

class FileDescriptor {
  public:
    explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
    FileDescriptor(FileDescriptor &&other) noexcept : descriptor_(other.descriptor_) {
        other.descriptor_ = -1;
    }
    FileDescriptor &operator=(FileDescriptor &&other) noexcept {
        if (this != &other) {
            closeQuietly();
            descriptor_ = other.descriptor_;
            other.descriptor_ = -1;
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor() { closeQuietly(); }

    int get() const { return descriptor_; }
    bool isOpen() const { return descriptor_ >= 0; }

    // Closes now and tells whether the close succeeded (it can report a
    // delayed write error).
    bool close() {
        const int descriptor = descriptor_;
        descriptor_ = -1;
        return ::close(descriptor) == 0;
    }

  private:
    void closeQuietly() noexcept {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
            descriptor_ = -1;
        }
    }

    int descriptor_;
};

std::string errorText(int error) {
    return std::strerror(error);
}

std::optional<std::string> nonEmptyEnvironment(const char *name) {
    const char *value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

bool isAbsolute(const std::string &path) {
    return !path.empty() && path.front() == '/';
}

std::optional<std::string> homeDirectory() {
    std::optional<std::string> home = nonEmptyEnvironment("HOME");
    if (home && isAbsolute(*home)) {
        return home;
    }
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd *found = nullptr;
    while (true) {
        const int status = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
        if (status == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status != 0 || found == nullptr || found->pw_dir == nullptr ||
            !isAbsolute(found->pw_dir)) {
            return std::nullopt;
        }
        return std::string(found->pw_dir);
    }
}

// Where the library looks for the secret when nothing else is said.
std::optional<std::filesystem::path> locateSecret() {
    if (std::optional<std::string> configured = nonEmptyEnvironment("PELLANDRA_SECRET_FILE")) {
        return std::filesystem::path(*configured);
    }
    std::filesystem::path configDirectory;
    if (std::optional<std::string> xdg = nonEmptyEnvironment("XDG_CONFIG_HOME");
        xdg && isAbsolute(*xdg)) {
        configDirectory = *xdg;
    } else if (std::optional<std::string> home = homeDirectory()) {
        configDirectory = std::filesystem::path(*home) / ".config";
    } else {
        return std::nullopt;
    }
    return configDirectory / "pellandra" / "envelope-secret";
}

// Creates each missing directory on the way with owner-only permissions;
// directories that exist already are left as they are.
bool createMissingDirectories(const std::filesystem::path &directory, std::string &why) {
    std::filesystem::path prefix;
    for (const auto &component : directory) {
        prefix /= component;
        if (component.empty() || prefix == prefix.root_path()) {
            continue;
        }
        if (mkdir(prefix.c_str(), secretDirectoryMode) == 0) {
            // The umask may have taken bits away; the owner needs all three.
            if (chmod(prefix.c_str(), secretDirectoryMode) != 0) {
                why = "cannot set the mode of " + prefix.string() + ": " + errorText(errno);
                return false;
            }
            continue;
        }
        const int error = errno;
        struct stat status {};
        if (error == EEXIST && stat(prefix.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            continue;
        }
        why =
            "cannot create the directory " + prefix.string() + ": " +
            (error == EEXIST ? std::string("a file of that name is in the way") : errorText(error));
        return false;
    }
    return true;
}

bool fillRandom(std::span<unsigned char> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = getrandom(buffer.data() + filled, buffer.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

// 71 random bytes, none of them zero: a zero byte is drawn again.
bool generateSecret(std::span<unsigned char, secretSize> secret) {
    if (!fillRandom(secret)) {
        return false;
    }
    for (unsigned char &byte : secret) {
        while (byte == 0) {
            if (!fillRandom(std::span<unsigned char>(&byte, 1))) {
                return false;
            }
        }
    }
    return true;
}

bool writeAll(int descriptor, std::span<const unsigned char> bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t result = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (result < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        written += static_cast<std::size_t>(result);
    }
    return true;
}

// Opens the secret file for writing. A new file is created exclusively; an
// existing one is reused only with --force, and only when it is a regular file
// of the effective user reached without a symbolic link, so that the command
// never truncates or writes through someone else's file.
FileDescriptor openSecretFile(const std::filesystem::path &path, bool force, bool &created,
                              std::string &why) {
    created = false;
    FileDescriptor file(
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, secretFileMode));
    if (file.isOpen()) {
        created = true;
        return file;
    }
    if (errno != EEXIST) {
        why = errorText(errno);
        return file;
    }
    // A symbolic link is refused whatever the options, dangling or not.
    struct stat link {};
    if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        why = "it is a symbolic link, which is never written through; remove it or name "
              "another PATH";
        return file;
    }
    if (!force) {
        why = "the file exists already; use --force to replace it";
        return file;
    }
    // O_NONBLOCK keeps a FIFO in the way from blocking the open; it is refused below.
    FileDescriptor existing(
        open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!existing.isOpen()) {
        why = errno == ELOOP ? "it is a symbolic link" : errorText(errno);
        return existing;
    }
    struct stat status {};
    if (fstat(existing.get(), &status) != 0) {
        why = errorText(errno);
        return FileDescriptor(-1);
    }
    if (!S_ISREG(status.st_mode)) {
        why = "it is not a regular file";
        return FileDescriptor(-1);
    }
    if (status.st_uid != geteuid()) {
        why = "it belongs to another user";
        return FileDescriptor(-1);
    }
    if (ftruncate(existing.get(), 0) != 0) {
        why = errorText(errno);
        return FileDescriptor(-1);
    }
    return existing;
}

} // namespace

std::optional<std::filesystem::path> defaultSecretPath() {
    return locateSecret();
}

std::string commandWord(const std::string &text) {
    if (text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                               "/._-+=:,@") == std::string::npos) {
        return text;
    }
    std::string quoted = "'";
    for (const char character : text) {
        quoted += character == '\'' ? std::string("'\\''") : std::string(1, character);
    }
    return quoted + "'";
}

std::string ownerOnlyCommand(const std::string &word) {
    return "chmod 600 " + word;
}

bool nameSecretFile(const std::string &path, std::string &why) {
    if (setenv("PELLANDRA_SECRET_FILE", path.c_str(), 1) != 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

const char *secretPlaceVariables() {
    return "PELLANDRA_SECRET_FILE, XDG_CONFIG_HOME or HOME";
}

int runSecretGenerate(const SecretRequest &request) {
    std::optional<std::filesystem::path> path =
        request.path ? std::optional<std::filesystem::path>(*request.path) : locateSecret();
    if (!path) {
        std::fprintf(stderr, "pellandra: no place for the secret: set %s, or name a PATH\n",
                     secretPlaceVariables());
        return exitFailure;
    }
    if (path->empty() || !path->has_filename()) {
        std::fprintf(stderr, "pellandra: '%s' does not name a file\n", path->c_str());
        return exitFailure;
    }

    std::string why;
    if (!createMissingDirectories(path->parent_path(), why)) {
        std::fprintf(stderr, "pellandra: %s\n", why.c_str());
        return exitFailure;
    }

    WipedBuffer<secretSize> secret;
    if (!generateSecret(secret.bytes)) {
        std::fprintf(stderr, "pellandra: the system's random source failed: %s\n",
                     std::strerror(errno));
        return exitFailure;
    }
    WipedBuffer<secretTextSize> text;
    encodeSecretText(secret, text);

    bool created = false;
    FileDescriptor file = openSecretFile(*path, request.force, created, why);
    if (!file.isOpen()) {
        std::fprintf(stderr, "pellandra: cannot write the secret to %s: %s\n", path->c_str(),
                     why.c_str());
        return exitFailure;
    }
    // The umask may have narrowed the mode of a new file, and a replaced one
    // may have had a wider one.
    bool written = fchmod(file.get(), secretFileMode) == 0 && writeAll(file.get(), text.bytes) &&
                   fsync(file.get()) == 0;
    int writeError = errno;
    if (!file.close() && written) {
        written = false;
        writeError = errno;
    }
    if (!written) {
        std::fprintf(stderr, "pellandra: cannot write the secret to %s: %s\n", path->c_str(),
                     std::strerror(writeError));
        if (created) {
            // A half-written secret would only be refused later; leave nothing.
            unlink(path->c_str());
        }
        return exitFailure;
    }
    std::printf("%s\n", path->c_str());
    return exitSuccess;
}

} // namespace pellandra::command
