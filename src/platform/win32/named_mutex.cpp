// Named mutexes on Windows: the system's own objects, in the local namespace
// of the caller's login, with a DACL that lets the user alone in.
#include "platform/platform.h"
#include "platform/win32/security.h"
#include "platform/win32/win32.h"

#include <new>

namespace pellandra::platform {

namespace {

// What a NamedMutex holds: the handle and the name it was opened by. While
// two handles are open, the object of a name is one and the same, so equal
// names tell a shared object.
struct MutexState {
    win32::Handle handle;
    std::u16string name;
};

MutexState *stateOf(void *state) {
    return static_cast<MutexState *>(state);
}

} // namespace

std::optional<NamedMutex> NamedMutex::createOrOpen(std::u16string_view name) {
    // A zero unit would silently shorten the name the system sees.
    if (name.find(u'\0') != std::u16string_view::npos) {
        ::SetLastError(ERROR_INVALID_NAME);
        return std::nullopt;
    }
    const std::unique_ptr<win32::UserOnlySecurity> security =
        win32::UserOnlySecurity::create(MUTEX_ALL_ACCESS);
    if (!security) {
        return std::nullopt;
    }
    std::unique_ptr<MutexState> state(new (std::nothrow) MutexState{});
    if (!state) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return std::nullopt;
    }
    state->name = std::u16string(name);
    // Not owned at first; an existing object of the name is opened, which is
    // the normal case. The system refuses a name with a backslash
    // (ERROR_PATH_NOT_FOUND) and an object of another kind under the name.
    state->handle.reset(::CreateMutexW(security->attributes(), FALSE, win32::toWide(name).c_str()));
    if (!state->handle.valid()) {
        return std::nullopt;
    }
    return NamedMutex(state.release());
}

NamedMutex::NamedMutex(NamedMutex &&other) noexcept : state_(other.state_) {
    other.state_ = nullptr;
}

NamedMutex &NamedMutex::operator=(NamedMutex &&other) noexcept {
    if (this != &other) {
        close();
        state_ = other.state_;
        other.state_ = nullptr;
    }
    return *this;
}

NamedMutex::~NamedMutex() {
    close();
}

WaitResult NamedMutex::wait(std::uint32_t timeoutMilliseconds) {
    if (state_ == nullptr) {
        return WaitResult::Failed;
    }
    // INFINITE is a value of its own; a finite time-out never means it.
    const DWORD timeout = timeoutMilliseconds == INFINITE ? INFINITE - 1 : timeoutMilliseconds;
    switch (::WaitForSingleObject(stateOf(state_)->handle.get(), timeout)) {
    case WAIT_OBJECT_0:
        return WaitResult::Taken;
    case WAIT_TIMEOUT:
        return WaitResult::TimedOut;
    case WAIT_ABANDONED:
        return WaitResult::Abandoned;
    default:
        return WaitResult::Failed;
    }
}

bool NamedMutex::release() {
    return state_ != nullptr && ::ReleaseMutex(stateOf(state_)->handle.get()) != FALSE;
}

void NamedMutex::close() noexcept {
    delete stateOf(state_);
    state_ = nullptr;
}

bool NamedMutex::isOpen() const noexcept {
    return state_ != nullptr;
}

bool NamedMutex::sharesObjectWith(const NamedMutex &other) const noexcept {
    return state_ != nullptr && other.state_ != nullptr &&
           stateOf(state_)->name == stateOf(other.state_)->name;
}

} // namespace pellandra::platform
