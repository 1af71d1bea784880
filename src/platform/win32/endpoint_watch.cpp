// A receiver's wait on Windows. Local endpoints are named pipes, which no
// one can remove or replace under their listener: there is nothing to watch,
// and a receiver may block in its receive for as long as nothing comes.
#include "platform/platform.h"
// After windows.h, which win32.h takes without the old winsock.h.
#include "platform/win32/win32.h"

#include <winsock2.h>

namespace pellandra::platform {

constexpr const char *nothingToWatch =
    "endpoints are named pipes, which nobody removes under their listener";

// Never made: no watch starts here.
struct LocalEndpointWatchState {};

void LocalEndpointWatchCloser::operator()(LocalEndpointWatchState *state) const noexcept {
    delete state;
}

bool LocalEndpointWatch::needed() noexcept {
    return false;
}

std::optional<LocalEndpointWatch> LocalEndpointWatch::start(std::string_view, std::string &why) {
    why = nothingToWatch;
    return std::nullopt;
}

bool LocalEndpointWatch::add(std::string_view, std::string &why) {
    why = nothingToWatch;
    return false;
}

void LocalEndpointWatch::forgetChanges() noexcept {}

ReceiveWait waitUntilReceivable(int receiveDescriptor, const LocalEndpointWatch *,
                                int timeoutMilliseconds) {
    // The transport's receive descriptor is a socket here.
    WSAPOLLFD look{};
    look.fd = static_cast<SOCKET>(receiveDescriptor);
    look.events = POLLRDNORM;
    const int ready = ::WSAPoll(&look, 1, timeoutMilliseconds < 0 ? -1 : timeoutMilliseconds);
    if (ready == 0) {
        return ReceiveWait::TimedOut;
    }
    if (ready < 0 || (look.revents & POLLRDNORM) == 0) {
        return ReceiveWait::Failed;
    }
    return ReceiveWait::Receivable;
}

} // namespace pellandra::platform
