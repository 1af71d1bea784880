// Process identities on Linux: the process identifier and the start time that
// /proc tells, in clock ticks since boot, which no later process of the same
// identifier shares.
#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace pellandra::platform {
namespace {

// What /proc/PID/stat tells of a process: its state letter and start time.
struct ProcessStatus {
    char state = 0;
    std::uint64_t started = 0;
};

enum class StatusRead { Read, NoProcess, Unknown };

StatusRead readProcessStatus(std::int32_t id, ProcessStatus &status) {
    const std::string path = "/proc/" + std::to_string(id) + "/stat";
    int descriptor;
    do {
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return errno == ENOENT || errno == ESRCH ? StatusRead::NoProcess : StatusRead::Unknown;
    }
    char text[1024];
    ssize_t length;
    do {
        length = ::read(descriptor, text, sizeof text - 1);
    } while (length < 0 && errno == EINTR);
    ::close(descriptor);
    if (length <= 0) {
        return length < 0 && errno == ESRCH ? StatusRead::NoProcess : StatusRead::Unknown;
    }
    text[length] = '\0';
    // The command name, in parentheses, may hold any character: the fields
    // are counted from its last closing parenthesis. The state is field 3,
    // the start time field 22.
    const char *end = std::strrchr(text, ')');
    if (end == nullptr || end[1] != ' ' || end[2] == '\0') {
        return StatusRead::Unknown;
    }
    status.state = end[2];
    const char *field = end + 2;
    for (int number = 3; number < 22; ++number) {
        field = std::strchr(field, ' ');
        if (field == nullptr) {
            return StatusRead::Unknown;
        }
        ++field;
    }
    char *after = nullptr;
    status.started = std::strtoull(field, &after, 10);
    return after == field ? StatusRead::Unknown : StatusRead::Read;
}

} // namespace

ProcessIdentity currentProcessIdentity() {
    ProcessIdentity identity;
    identity.id = static_cast<std::int32_t>(::getpid());
    ProcessStatus status;
    if (readProcessStatus(identity.id, status) == StatusRead::Read) {
        identity.started = status.started;
    }
    return identity;
}

bool processStillRuns(const ProcessIdentity &process) {
    if (process.id <= 0) {
        return false;
    }
    ProcessStatus status;
    switch (readProcessStatus(process.id, status)) {
    case StatusRead::NoProcess:
        return false;
    case StatusRead::Unknown:
        // Without /proc the identifier alone tells.
        return ::kill(process.id, 0) == 0 || errno == EPERM;
    case StatusRead::Read:
        break;
    }
    // A zombie (Z) or a dead process (X) runs no more, though its parent has
    // not collected it yet; a start time that differs is another process.
    if (status.state == 'Z' || status.state == 'X') {
        return false;
    }
    return process.started == 0 || status.started == process.started;
}

struct ProcessWatchState {
    ProcessIdentity process;
    int descriptor = -1; // a pidfd, readable once the process has ended; -1: none
};

void ProcessWatchCloser::operator()(ProcessWatchState *state) const noexcept {
    if (state->descriptor >= 0) {
        ::close(state->descriptor);
    }
    delete state;
}

std::optional<ProcessWatch> ProcessWatch::start(const ProcessIdentity &process) {
    auto *state = new (std::nothrow) ProcessWatchState;
    if (state == nullptr) {
        return std::nullopt;
    }
    state->process = process;
    ProcessWatch watch(state);
#ifdef SYS_pidfd_open
    if (process.id > 0) {
        state->descriptor =
            static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(process.id), 0));
    }
#endif
    // The descriptor holds the process that bore the identifier when it was
    // opened: one that ended, or another that took its identifier, is told
    // here, once, by its start time.
    if (!processStillRuns(process)) {
        return std::nullopt;
    }
    return watch;
}

const ProcessIdentity &ProcessWatch::process() const noexcept {
    return state_->process;
}

bool ProcessWatch::stillRuns() const noexcept {
    if (state_->descriptor < 0) {
        // No pidfd here (an older kernel): each look reads /proc.
        return processStillRuns(state_->process);
    }
    struct pollfd look = {state_->descriptor, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&look, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // A look that fails tells nothing: /proc tells instead.
    return ready < 0 ? processStillRuns(state_->process) : ready == 0;
}

} // namespace pellandra::platform
