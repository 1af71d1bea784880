// Who runs another process, when its token refuses to tell: the system's
// process listing, which the terminal services fill in with each process's
// user whatever the caller may open.
#include "platform/win32/security.h"

#include <wtsapi32.h>

namespace pellandra::platform::win32 {

namespace {

// The listing's two functions, from wtsapi32.dll loaded when first needed:
// only a listener whose token refuses us needs them, and the library imports
// nothing beyond what every process has. The DLL comes from the system folder
// alone, so that a file of its name beside the host cannot stand in for it.
struct ProcessListing {
    decltype(&::WTSEnumerateProcessesW) enumerate = nullptr;
    decltype(&::WTSFreeMemory) release = nullptr;

    static const ProcessListing &instance() {
        static const ProcessListing listing = load();
        return listing;
    }

  private:
    static ProcessListing load() {
        ProcessListing listing;
        const HMODULE module =
            ::LoadLibraryExW(L"wtsapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr) {
            return listing;
        }
        find(module, "WTSEnumerateProcessesW", listing.enumerate);
        find(module, "WTSFreeMemory", listing.release);
        if (listing.enumerate == nullptr || listing.release == nullptr) {
            listing.enumerate = nullptr;
        }
        // The module stays loaded for the life of the process, as the
        // function pointers do.
        return listing;
    }

    template <typename Function>
    static void find(HMODULE module, const char *name, Function &function) {
        function = reinterpret_cast<Function>(
            reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
    }
};

} // namespace

ListedProcess listedProcess(DWORD processId) {
    ListedProcess found;
    const ProcessListing &listing = ProcessListing::instance();
    if (listing.enumerate == nullptr) {
        return found;
    }
    PWTS_PROCESS_INFOW processes = nullptr;
    DWORD count = 0;
    if (!listing.enumerate(WTS_CURRENT_SERVER_HANDLE, 0, 1, &processes, &count) ||
        processes == nullptr) {
        return found;
    }
    for (DWORD index = 0; index < count; ++index) {
        const WTS_PROCESS_INFOW &process = processes[index];
        if (process.ProcessId != processId) {
            continue;
        }
        found.session = process.SessionId;
        if (process.pUserSid != nullptr && ::IsValidSid(process.pUserSid)) {
            const auto *bytes = static_cast<const std::uint8_t *>(process.pUserSid);
            found.user = Sid(bytes, bytes + ::GetLengthSid(process.pUserSid));
        }
        break;
    }
    listing.release(processes);
    return found;
}

std::optional<DWORD> processSession(DWORD processId) {
    DWORD session = 0;
    if (::ProcessIdToSessionId(processId, &session)) {
        return session;
    }
    return listedProcess(processId).session;
}

std::optional<DWORD> currentSession() {
    DWORD session = 0;
    if (::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) {
        return session;
    }
    return std::nullopt;
}

std::optional<Sid> processUser(DWORD processId) {
    ProcessTokenUser token = processTokenUser(processId);
    std::optional<Sid> listed =
        !token.user && token.refused ? listedProcess(processId).user : std::nullopt;
    return trustedProcessUser(std::move(token.user), std::move(listed));
}

std::string accountNameOf(const Sid &sid) {
    wchar_t name[256] = {};
    wchar_t domain[256] = {};
    DWORD nameSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use{};
    if (!::LookupAccountSidW(nullptr, const_cast<std::uint8_t *>(sid.data()), name, &nameSize,
                             domain, &domainSize, &use)) {
        return {};
    }
    return toUtf8(std::wstring_view(name, nameSize));
}

std::optional<Sid> trustedProcessUser(std::optional<Sid> tokenUser, std::optional<Sid> listedUser) {
    return tokenUser ? std::move(tokenUser) : std::move(listedUser);
}

} // namespace pellandra::platform::win32
