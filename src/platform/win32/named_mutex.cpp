// Named mutexes on Windows: the system's own objects, in the local namespace
// of the caller's login, with a DACL that lets the user alone in.
#include "platform/platform.h"
#include "platform/win32/named_object.h"
#include "platform/win32/security.h"
#include "platform/win32/win32.h"

#include <new>
#include <string>

namespace pellandra::platform {

// What a NamedMutex holds: the handle and the name it was opened by. While
// two handles are open, the object of a name is one and the same, so equal
// names tell a shared object.
struct NamedMutexState {
    win32::Handle handle;
    std::u16string name;
};

void NamedMutexCloser::operator()(NamedMutexState *state) const noexcept {
    delete state;
}

using win32::refuseNamedObject;

// The system's objects go by the name itself, as every build names them; the
// system refuses one too long for it. No fingerprint stands in for a name.
std::optional<NamedMutex> NamedMutex::createOrOpen(std::u16string_view name, NameFingerprint,
                                                   NamedMutexFailure *failure) {
    // A zero unit would silently shorten the name the system sees.
    if (name.find(u'\0') != std::u16string_view::npos) {
        return refuseNamedObject(ERROR_INVALID_NAME, failure);
    }
    const std::unique_ptr<win32::UserOnlySecurity> security =
        win32::UserOnlySecurity::create(MUTEX_ALL_ACCESS);
    if (!security) {
        return refuseNamedObject(::GetLastError(), failure);
    }
    std::unique_ptr<NamedMutexState> state(new (std::nothrow) NamedMutexState{});
    if (!state) {
        return refuseNamedObject(ERROR_NOT_ENOUGH_MEMORY, failure);
    }
    state->name = std::u16string(name);
    // Not owned at first; an existing object of the name is opened, which is
    // the normal case. The system refuses a name with a backslash
    // (ERROR_PATH_NOT_FOUND) and an object of another kind under the name.
    state->handle.reset(::CreateMutexW(security->attributes(), FALSE, win32::toWide(name).c_str()));
    if (!state->handle.valid()) {
        return refuseNamedObject(::GetLastError(), failure);
    }
    return NamedMutex(state.release());
}

WaitResult NamedMutex::wait(std::uint32_t timeoutMilliseconds) {
    if (!state_) {
        return WaitResult::Failed;
    }
    // INFINITE is a value of its own; a finite time-out never means it.
    const DWORD timeout = timeoutMilliseconds == INFINITE ? INFINITE - 1 : timeoutMilliseconds;
    switch (::WaitForSingleObject(state_->handle.get(), timeout)) {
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
    return state_ && ::ReleaseMutex(state_->handle.get()) != FALSE;
}

void NamedMutex::close() noexcept {
    state_.reset();
}

bool NamedMutex::isOpen() const noexcept {
    return static_cast<bool>(state_);
}

// The system's objects cannot be removed or replaced while a handle is open.
bool NamedMutex::stillNamed() const noexcept {
    return isOpen();
}

bool NamedMutex::sharesObjectWith(const NamedMutex &other) const noexcept {
    return state_ && other.state_ && state_->name == other.state_->name;
}

std::vector<ObjectFolderLook> lookAtObjectFolders() {
    // The objects are the system's own, in the session's namespace: no folder.
    return {};
}

} // namespace pellandra::platform
