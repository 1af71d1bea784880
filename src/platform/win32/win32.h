// What the Win32 backend's files share: owners of handles and of memory that
// the system allocates, and the conversions between the contract's texts and
// the system's wide strings.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

namespace pellandra::platform::win32 {

// Owns one kernel handle; both null and INVALID_HANDLE_VALUE mean none.
class Handle {
  public:
    explicit Handle(HANDLE handle = nullptr) noexcept : handle_(handle) {}
    Handle(Handle &&other) noexcept : handle_(other.release()) {}
    Handle &operator=(Handle &&other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() { reset(); }

    HANDLE get() const noexcept { return handle_; }
    bool valid() const noexcept { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE release() noexcept {
        HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    void reset(HANDLE handle = nullptr) noexcept {
        if (valid()) {
            // The caller's last error survives the close.
            const DWORD error = ::GetLastError();
            ::CloseHandle(handle_);
            ::SetLastError(error);
        }
        handle_ = handle;
    }

  private:
    HANDLE handle_;
};

// Memory that a system call allocated with LocalAlloc for its caller.
struct LocalMemoryDeleter {
    void operator()(void *memory) const noexcept { ::LocalFree(memory); }
};
template <typename T> using LocalMemory = std::unique_ptr<T, LocalMemoryDeleter>;

// A contract text as the system's wide string, and back (wchar_t is UTF-16 here).
std::wstring toWide(std::string_view utf8);
std::wstring toWide(std::u16string_view utf16);
std::string toUtf8(std::wstring_view wide);
std::u16string toUtf16(std::wstring_view wide);

} // namespace pellandra::platform::win32
