// Local endpoints on Windows are named pipes: no file stands for them, and
// only the processes that hold a pipe's instances make its name go.
#include "platform/platform.h"

namespace pellandra::platform {

std::optional<LocalEndpointMark> markLocalEndpoint(std::string_view) {
    return LocalEndpointMark{};
}

bool localEndpointStillThere(std::string_view, const LocalEndpointMark &) {
    return true;
}

bool localEndpointHeldByCurrentUser(std::string_view) {
    // Instances of a pipe of that name exist: the user's own locks keep any
    // other of the user's receivers off the channel, so its holder is one
    // that ends.
    return true;
}

} // namespace pellandra::platform
