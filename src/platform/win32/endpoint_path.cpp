// The path limit of local endpoints on Windows. A file of its own, with
// nothing else to link, so that the pellandra command judges channel names by
// the same limit as the library.
#include "platform/platform.h"

namespace pellandra::platform {

std::size_t maximumLocalEndpointPathLength() {
    // The transport keeps a pipe name of a local endpoint in 128 bytes with the
    // terminator.
    return 127;
}

} // namespace pellandra::platform
