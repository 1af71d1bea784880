// The path limit of local endpoints on POSIX. A file of its own, with nothing
// else to link, so that the pellandra command judges channel names by the same
// limit as the library.
#include "platform/platform.h"

#include <sys/un.h>

namespace pellandra::platform {

std::size_t maximumLocalEndpointPathLength() {
    // A Unix-domain socket path, without the terminator that sun_path keeps.
    return sizeof(sockaddr_un::sun_path) - 1;
}

} // namespace pellandra::platform
