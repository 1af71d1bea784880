// Why the system gave no handle to a named object.
#include "platform/win32/named_object.h"

namespace pellandra::platform::win32 {

// Sorts the system's error codes into short reasons, and hands a refusal back to the caller as an
// empty optional; an unlisted code keeps its number, so 87 gives "system error 87".
std::string namedObjectFailureReason(DWORD error) {
    switch (error) {
    case ERROR_INVALID_NAME:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
        return "name refused";
    case ERROR_ACCESS_DENIED:
        return "access denied";
    case ERROR_INVALID_HANDLE:
        return "name held by another kind of object";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return "no memory";
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_COMMITMENT_LIMIT:
        return "no room";
    default:
        return "system error " + std::to_string(error);
    }
}

// The last error is set after the reason is built, as allocating strings may overwrite it. A null
// `failure` skips only the reason.
std::nullopt_t refuseNamedObject(DWORD error, NamedMutexFailure *failure) {
    if (failure != nullptr) {
        failure->reason = namedObjectFailureReason(error);
        failure->refusedFolder.clear();
    }
    ::SetLastError(error);
    return std::nullopt;
}

} // namespace pellandra::platform::win32
