// The name of the account the calling thread runs as, on Windows.
#include "platform/platform.h"
#include "platform/win32/win32.h"

namespace pellandra::platform {

namespace {
// The buffer the name is fetched into, in wide characters.
constexpr DWORD userNameBuffer = 512;
} // namespace

std::optional<std::u16string> currentUserName() {
    wchar_t buffer[userNameBuffer] = {};
    DWORD size = userNameBuffer;
    if (!::GetUserNameW(buffer, &size) || size == 0) {
        return std::nullopt;
    }
    // The size counts the terminator.
    return win32::toUtf16(std::wstring_view(buffer, size - 1));
}

} // namespace pellandra::platform
