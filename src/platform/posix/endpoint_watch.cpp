// A receiver's wait: for its transport's receive descriptor and for the
// endpoint's socket file, which anyone who may write its folder can remove or
// replace. The file itself is watched, not its folder, so that the other
// files of a shared folder never wake the receiver.
#include "platform/platform.h"
#include "platform/posix/descriptor.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <poll.h>
#include <string>

#ifdef __linux__
#include <sys/inotify.h>
#endif

namespace pellandra::platform {

struct LocalEndpointWatchState {
    posix::Descriptor changes; // readable once the watched file changed
};

void LocalEndpointWatchCloser::operator()(LocalEndpointWatchState *state) const noexcept {
    delete state;
}

bool LocalEndpointWatch::needed() noexcept {
    return true;
}

#ifdef __linux__

namespace {

std::string systemWords(const char *what) {
    return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

namespace {

bool watchFile(int changes, std::string_view path, std::string &why) {
    // Unlinking or replacing the file lowers its link count (IN_ATTRIB): the
    // inode itself lives on while the listener holds it, so IN_DELETE_SELF
    // comes only later.
    const std::uint32_t events = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
    if (::inotify_add_watch(changes, std::string(path).c_str(), events) < 0) {
        why = systemWords("the endpoint file cannot be watched");
        return false;
    }
    return true;
}

} // namespace

std::optional<LocalEndpointWatch> LocalEndpointWatch::start(std::string_view path,
                                                            std::string &why) {
    posix::Descriptor changes(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!changes) {
        why = systemWords("no inotify instance");
        return std::nullopt;
    }
    if (!watchFile(changes.get(), path, why)) {
        return std::nullopt;
    }
    auto *state = new (std::nothrow) LocalEndpointWatchState{std::move(changes)};
    if (state == nullptr) {
        why = "no memory";
        return std::nullopt;
    }
    return LocalEndpointWatch(state);
}

bool LocalEndpointWatch::add(std::string_view path, std::string &why) {
    return watchFile(state_->changes.get(), path, why);
}

void LocalEndpointWatch::forgetChanges() noexcept {
    alignas(struct inotify_event) char events[4096];
    while (::read(state_->changes.get(), events, sizeof events) > 0) {
    }
}

#else

std::optional<LocalEndpointWatch> LocalEndpointWatch::start(std::string_view, std::string &why) {
    why = "this system does not tell of changes to a file";
    return std::nullopt;
}

bool LocalEndpointWatch::add(std::string_view, std::string &why) {
    why = "this system does not tell of changes to a file";
    return false;
}

void LocalEndpointWatch::forgetChanges() noexcept {}

#endif

ReceiveWait waitUntilReceivable(int receiveDescriptor, const LocalEndpointWatch *watch,
                                int timeoutMilliseconds) {
    struct pollfd looks[2] = {{receiveDescriptor, POLLIN, 0}, {-1, POLLIN, 0}};
    const nfds_t count = watch != nullptr ? 2 : 1;
    if (watch != nullptr) {
        looks[1].fd = watch->state_->changes.get();
    }
    while (true) {
        const int ready = ::poll(looks, count, timeoutMilliseconds < 0 ? -1 : timeoutMilliseconds);
        if (ready > 0) {
            break;
        }
        if (ready == 0) {
            return ReceiveWait::TimedOut;
        }
        if (errno != EINTR) {
            return ReceiveWait::Failed;
        }
        // A signal's handler ran: the wait goes on (with its whole time-out,
        // which only the fallback's periodic checks have).
    }
    if ((looks[0].revents & POLLIN) != 0) {
        return ReceiveWait::Receivable;
    }
    if (count == 2 && looks[1].revents != 0) {
        return ReceiveWait::EndpointChanged;
    }
    // The transport's descriptor closed or broke under the wait.
    return ReceiveWait::Failed;
}

} // namespace pellandra::platform
