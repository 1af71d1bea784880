// Process and system information, environment and random bytes on POSIX.
#include "platform/platform.h"
#include "platform/posix/account.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <new>
#include <sys/random.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define PELLANDRA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELLANDRA_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef PELLANDRA_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace pellandra::platform {

namespace {

// Under AddressSanitizer: clears the poisoned guards around the locals of the
// frames on the stack. An unwind by cancellation leaves those of the frames it
// removes behind (a throw has them cleared), and the thread's cleanup
// handlers, which run on that stack next, would trip over them. Nothing
// otherwise.
void clearStackGuardsBeforeUnwind() {
#ifdef PELLANDRA_ADDRESS_SANITIZER
    __asan_handle_no_return();
#endif
}

constexpr const char *defaultSystemDirectory = "/etc";

bool isAbsolute(const std::string &path) {
    return !path.empty() && path.front() == '/';
}

// Drops trailing separators, keeping the root itself.
std::string withoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

std::string systemDirectory() {
    std::optional<std::string> configured = environmentVariable("WINDIR");
    if (configured && isAbsolute(*configured)) {
        return withoutTrailingSeparators(*configured);
    }
    return defaultSystemDirectory;
}

std::optional<std::string> homeDirectory() {
    std::optional<std::string> home = environmentVariable("HOME");
    if (home && isAbsolute(*home)) {
        return home;
    }
    try {
        const posix::AccountEntry account = posix::lookUpAccount(geteuid());
        if (account.outcome != posix::AccountEntry::Outcome::Found || !isAbsolute(account.home)) {
            return std::nullopt;
        }
        return account.home;
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

} // namespace

std::optional<std::u16string> executablePath() {
    // The link names the program the process runs, whatever library asks.
    std::vector<char> buffer(256);
    while (true) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            return std::nullopt;
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return utf8ToUtf16(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
        }
        if (buffer.size() >= (1u << 16)) {
            return std::nullopt;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The stand-in for the Windows directory: the variable WINDIR when it holds an
// absolute path, else "/etc".
std::optional<std::u16string> systemConfigurationDirectory() {
    return utf8ToUtf16(systemDirectory());
}

std::optional<std::string> systemConfigurationDirectoryNarrow() {
    return systemDirectory();
}

PathProbe probePath(std::u16string_view path) {
    const std::string narrow = utf16ToUtf8(path);
    // No file can be named by a text with a zero byte inside.
    if (narrow.find('\0') != std::string::npos) {
        return PathProbe::NotFound;
    }
    struct stat status {};
    if (stat(narrow.c_str(), &status) == 0) {
        return PathProbe::Found;
    }
    return (errno == ENOENT || errno == ENOTDIR) ? PathProbe::NotFound : PathProbe::Found;
}

FolderLook lookAtFolder(const std::string &path) {
    FolderLook look;
    struct stat status {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &status) != 0) {
        return look;
    }
    look.exists = true;
    look.isFolder = S_ISDIR(status.st_mode);
    look.takesNewFiles =
        look.isFolder && ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
    return look;
}

std::uint32_t tickCount() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t milliseconds = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                       static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(milliseconds);
}

std::int32_t processId() {
    return static_cast<std::int32_t>(getpid());
}

std::int32_t threadId() {
    return static_cast<std::int32_t>(gettid());
}

bool isInitialThread() {
    return gettid() == getpid();
}

void sleepMilliseconds(std::uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

CancellationSetting holdOffCancellation() {
    // Disabled first: with cancellation off, changing the type cannot act.
    int previousState = PTHREAD_CANCEL_ENABLE;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previousState);
    int previousType = PTHREAD_CANCEL_DEFERRED;
    ::pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &previousType);
    return {previousState == PTHREAD_CANCEL_ENABLE, previousType == PTHREAD_CANCEL_ASYNCHRONOUS};
}

void resumeCancellation(CancellationSetting setting) {
    int ignored = 0;
    // While the type is still deferred, enabling cannot act.
    ::pthread_setcancelstate(setting.enabled ? PTHREAD_CANCEL_ENABLE : PTHREAD_CANCEL_DISABLE,
                             &ignored);
    if (setting.asynchronous) {
        if (setting.enabled) {
            clearStackGuardsBeforeUnwind();
        }
        // Going back to asynchronous acts on a request that came meanwhile;
        // the explicit test acts on it where a C library leaves it pending.
        ::pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &ignored);
        if (setting.enabled) {
            ::pthread_testcancel();
        }
    }
}

CancellationUnwindGuard::~CancellationUnwindGuard() {
    if (dismissed_) {
        return;
    }
    // The type stays deferred: an asynchronous type with a request pending
    // would act here, and an unwind out of a destructor ends the process.
    int ignored = 0;
    ::pthread_setcancelstate(setting_.enabled ? PTHREAD_CANCEL_ENABLE : PTHREAD_CANCEL_DISABLE,
                             &ignored);
}

void pinLibrary() {
    // Marks the shared object that holds this function as never unloaded; in
    // a program linked statically this finds the program itself, which stays
    // anyway.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void *>(&pinLibrary), &info) == 0 || info.dli_fname == nullptr) {
        return;
    }
    // The reference taken here is kept on purpose, for the rest of the process.
    ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// XDG_CONFIG_HOME when it holds an absolute path, else the home directory
// followed by "/.config".
std::optional<std::string> userConfigDirectory() {
    std::optional<std::string> configured = environmentVariable("XDG_CONFIG_HOME");
    if (configured && isAbsolute(*configured)) {
        return withoutTrailingSeparators(*configured);
    }
    std::optional<std::string> home = homeDirectory();
    if (!home) {
        return std::nullopt;
    }
    std::string directory = withoutTrailingSeparators(*home);
    if (directory != "/") {
        directory += '/';
    }
    return directory + ".config";
}

std::vector<const char *> userConfigDirectoryVariables() {
    return {"XDG_CONFIG_HOME", "HOME"};
}

std::optional<std::string> environmentVariable(const char *name) {
    if (name == nullptr) {
        return std::nullopt;
    }
    const char *value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

bool setEnvironmentVariable(const char *name, const std::string &value) {
    return name != nullptr && ::setenv(name, value.c_str(), 1) == 0;
}

bool secureRandomBytes(std::span<std::uint8_t> buffer) {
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

} // namespace pellandra::platform
