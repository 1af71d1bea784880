// Process and system information, environment and random bytes on Windows.
#include "platform/platform.h"
#include "platform/win32/win32.h"

#include <bcrypt.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <limits>
#include <vector>

namespace pellandra::platform {

namespace {

using win32::toUtf16;
using win32::toUtf8;
using win32::toWide;

// The Windows directory's buffer: MAX_PATH units with the terminator.
constexpr UINT windowsDirectoryBuffer = MAX_PATH;
// The longest path a wide Win32 call takes.
constexpr DWORD longestPath = 32768;

bool isAbsoluteWindowsPath(std::string_view path) {
    const bool drive = path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    const bool unc = path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && path[0] == path[1];
    return drive || unc;
}

std::optional<std::wstring> systemWindowsDirectory() {
    wchar_t buffer[windowsDirectoryBuffer] = {};
    const UINT length = ::GetWindowsDirectoryW(buffer, windowsDirectoryBuffer);
    if (length == 0 || length >= windowsDirectoryBuffer) {
        return std::nullopt;
    }
    return std::wstring(buffer, length);
}

std::optional<std::string> roamingApplicationData() {
    PWSTR folder = nullptr;
    if (FAILED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder))) {
        ::CoTaskMemFree(folder);
        return std::nullopt;
    }
    std::string path = toUtf8(folder);
    ::CoTaskMemFree(folder);
    return path;
}

// The thread that ran the library's static initializers: the loading thread,
// which is the initial one unless a later thread loaded the library.
const DWORD loadingThread = ::GetCurrentThreadId();

// When a thread of this process began, or nothing when it cannot be told.
std::optional<ULONGLONG> threadCreationTime(DWORD thread) {
    const win32::Handle handle(::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, thread));
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!handle.valid() || !::GetThreadTimes(handle.get(), &created, &exited, &kernel, &user)) {
        return std::nullopt;
    }
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// The process's initial thread: of its threads, the one created first. The
// loading thread when the system cannot list them.
DWORD findInitialThread() {
    const win32::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot.valid()) {
        return loadingThread;
    }
    const DWORD process = ::GetCurrentProcessId();
    DWORD earliestThread = loadingThread;
    std::optional<ULONGLONG> earliest;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
         more = ::Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID != process) {
            continue;
        }
        const std::optional<ULONGLONG> created = threadCreationTime(entry.th32ThreadID);
        if (created && (!earliest || *created < *earliest)) {
            earliest = created;
            earliestThread = entry.th32ThreadID;
        }
    }
    return earliestThread;
}

} // namespace

std::optional<std::u16string> executablePath() {
    // The main executable's module, whatever library asks.
    const HMODULE program = ::GetModuleHandleW(nullptr);
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    while (true) {
        const DWORD length =
            ::GetModuleFileNameW(program, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return std::nullopt;
        }
        if (length < buffer.size()) {
            return toUtf16(std::wstring_view(buffer.data(), length));
        }
        if (buffer.size() >= longestPath) {
            return std::nullopt;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The Windows directory.
std::optional<std::u16string> systemConfigurationDirectory() {
    const std::optional<std::wstring> directory = systemWindowsDirectory();
    if (!directory) {
        return std::nullopt;
    }
    return toUtf16(*directory);
}

std::optional<std::string> systemConfigurationDirectoryNarrow() {
    const std::optional<std::wstring> directory = systemWindowsDirectory();
    if (!directory) {
        return std::nullopt;
    }
    return toUtf8(*directory);
}

PathProbe probePath(std::u16string_view path) {
    const std::wstring wide = toWide(path);
    // No file can be named by a text with a zero unit inside.
    if (wide.find(L'\0') != std::wstring::npos) {
        return PathProbe::NotFound;
    }
    if (::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return PathProbe::Found;
    }
    const DWORD error = ::GetLastError();
    return (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) ? PathProbe::NotFound
                                                                            : PathProbe::Found;
}

FolderLook lookAtFolder(const std::string &path) {
    FolderLook look;
    const std::wstring wide = toWide(std::string_view(path));
    if (wide.find(L'\0') != std::wstring::npos) {
        return look;
    }
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return look;
    }
    look.exists = true;
    look.isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Whether the folder's access list lets this user add a file the system
    // tells only by an attempt; a file that is not a folder takes none.
    if (!look.isFolder) {
        look.takesNewFiles = false;
    }
    return look;
}

std::uint32_t tickCount() {
    return ::GetTickCount();
}

std::int32_t processId() {
    return static_cast<std::int32_t>(::GetCurrentProcessId());
}

std::int32_t threadId() {
    return static_cast<std::int32_t>(::GetCurrentThreadId());
}

bool isInitialThread() {
    // Told once, while the initial thread still lives: the process ends when
    // it returns from main, and its thread-local objects are destroyed then.
    static const DWORD initialThread = findInitialThread();
    return ::GetCurrentThreadId() == initialThread;
}

void sleepMilliseconds(std::uint32_t milliseconds) {
    // INFINITE is a value of its own; a finite wait never means it.
    ::Sleep(milliseconds == INFINITE ? INFINITE - 1 : milliseconds);
}

// Windows threads cannot be cancelled from outside: nothing to hold off or
// give back.
CancellationSetting holdOffCancellation() {
    return {};
}

void resumeCancellation(CancellationSetting) {}

CancellationUnwindGuard::~CancellationUnwindGuard() = default;

void pinLibrary() {
    // The module that holds this function stays loaded until the process
    // ends, whatever FreeLibrary the host calls.
    HMODULE module = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                         reinterpret_cast<LPCWSTR>(&pinLibrary), &module);
}

std::optional<std::string> userConfigDirectory() {
    // The roaming application data folder: APPDATA when it holds an absolute
    // path, else what the shell knows for it.
    std::optional<std::string> configured = environmentVariable("APPDATA");
    if (configured && isAbsoluteWindowsPath(*configured)) {
        while (configured->size() > 3 &&
               (configured->back() == '\\' || configured->back() == '/')) {
            configured->pop_back();
        }
        return configured;
    }
    return roamingApplicationData();
}

std::vector<const char *> userConfigDirectoryVariables() {
    return {"APPDATA"};
}

std::optional<std::string> environmentVariable(const char *name) {
    if (name == nullptr) {
        return std::nullopt;
    }
    const std::wstring wideName = toWide(std::string_view(name));
    std::vector<wchar_t> buffer(256);
    while (true) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW(wideName.c_str(), buffer.data(),
                                                       static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            // An empty value is set all the same.
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::string();
        }
        if (length < buffer.size()) {
            return toUtf8(std::wstring_view(buffer.data(), length));
        }
        buffer.resize(length);
    }
}

bool setEnvironmentVariable(const char *name, const std::string &value) {
    // The process's environment block, which every module reads, not a C
    // runtime's copy of it.
    return name != nullptr && value.find('\0') == std::string::npos &&
           ::SetEnvironmentVariableW(toWide(std::string_view(name)).c_str(),
                                     toWide(value).c_str()) != 0;
}

bool secureRandomBytes(std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const std::size_t piece =
            std::min<std::size_t>(buffer.size() - filled, std::numeric_limits<ULONG>::max());
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, buffer.data() + filled,
                                              static_cast<ULONG>(piece),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            return false;
        }
        filled += piece;
    }
    return true;
}

} // namespace pellandra::platform
