// Conversions between the contract's texts and the system's wide strings.
#include "platform/platform.h"
#include "platform/win32/win32.h"

namespace pellandra::platform::win32 {

// Copies text between the system's wide strings and the contract's UTF-16 unit by unit, with UTF-8
// going through UTF-16 both ways; the pointer casts below need this equal size.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wide characters are UTF-16 units");

std::wstring toWide(std::u16string_view utf16) {
    // The explicit size keeps embedded zeros and needs no terminator.
    return std::wstring(reinterpret_cast<const wchar_t *>(utf16.data()), utf16.size());
}

std::wstring toWide(std::string_view utf8) {
    return toWide(utf8ToUtf16(utf8));
}

std::u16string toUtf16(std::wstring_view wide) {
    return std::u16string(reinterpret_cast<const char16_t *>(wide.data()), wide.size());
}

std::string toUtf8(std::wstring_view wide) {
    return utf16ToUtf8(toUtf16(wide));
}

} // namespace pellandra::platform::win32
