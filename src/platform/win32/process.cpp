// Process identities on Windows: the process identifier and the creation
// time that the system keeps for the process, which no later process of the
// same identifier shares.
#include "platform/platform.h"
#include "platform/win32/win32.h"

#include <new>

namespace pellandra::platform {
namespace {

// When the process began, as the 64-bit count of a FILETIME, or nothing when
// the system does not tell.
std::optional<std::uint64_t> creationTime(HANDLE process) {
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        return std::nullopt;
    }
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// What a look at a process's handle tells of whether it has ended.
enum class Ending { Running, Ended, Unknown };

Ending endingOf(HANDLE process, bool synchronized) {
    if (synchronized) {
        switch (::WaitForSingleObject(process, 0)) {
        case WAIT_TIMEOUT:
            return Ending::Running;
        case WAIT_OBJECT_0:
            return Ending::Ended;
        default:
            break;
        }
    }
    // Without a wait, the exit code tells; a process that exited with the
    // code of a running one passes for running.
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code)) {
        return Ending::Unknown;
    }
    return code == STILL_ACTIVE ? Ending::Running : Ending::Ended;
}

} // namespace

ProcessIdentity currentProcessIdentity() {
    ProcessIdentity identity;
    identity.id = static_cast<std::int32_t>(::GetCurrentProcessId());
    identity.started = creationTime(::GetCurrentProcess()).value_or(0);
    return identity;
}

bool processStillRuns(const ProcessIdentity &process) {
    if (process.id <= 0) {
        return false;
    }
    const DWORD id = static_cast<DWORD>(process.id);
    bool synchronized = true;
    win32::Handle handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id));
    if (!handle.valid() && ::GetLastError() == ERROR_ACCESS_DENIED) {
        // Another account's process may let its state be read, but not waited on.
        synchronized = false;
        handle.reset(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
    }
    if (!handle.valid()) {
        // No process of the identifier (the system answers "invalid
        // parameter"); for any other answer it cannot tell.
        return ::GetLastError() != ERROR_INVALID_PARAMETER;
    }
    // The system may look a process up by its identifier without the lowest
    // bits: the one it opened may bear another.
    if (::GetProcessId(handle.get()) != id) {
        return false;
    }
    if (endingOf(handle.get(), synchronized) == Ending::Ended) {
        return false;
    }
    // A mark of 0 tells nothing of the start; the identifier alone decides then.
    if (process.started != 0) {
        const std::optional<std::uint64_t> created = creationTime(handle.get());
        if (created && *created != process.started) {
            return false;
        }
    }
    return true;
}

struct ProcessWatchState {
    ProcessIdentity process;
    win32::Handle handle; // may wait on it; without one, each look asks the system anew
};

void ProcessWatchCloser::operator()(ProcessWatchState *state) const noexcept {
    delete state;
}

std::optional<ProcessWatch> ProcessWatch::start(const ProcessIdentity &process) {
    auto *state = new (std::nothrow) ProcessWatchState;
    if (state == nullptr) {
        return std::nullopt;
    }
    state->process = process;
    ProcessWatch watch(state);
    if (process.id > 0) {
        state->handle.reset(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                          static_cast<DWORD>(process.id)));
    }
    // The handle holds the process that bore the identity when it was
    // opened: one that ended before is told here, once.
    if (!processStillRuns(process)) {
        return std::nullopt;
    }
    return watch;
}

const ProcessIdentity &ProcessWatch::process() const noexcept {
    return state_->process;
}

bool ProcessWatch::stillRuns() const noexcept {
    if (state_->handle.valid() &&
        ::GetProcessId(state_->handle.get()) == static_cast<DWORD>(state_->process.id)) {
        return ::WaitForSingleObject(state_->handle.get(), 0) == WAIT_TIMEOUT;
    }
    return processStillRuns(state_->process);
}

} // namespace pellandra::platform
