// The local endpoints' guard on POSIX: the socket file's permissions and the
// peer's uid, which the kernel tells for a Unix-domain connection.
#include "platform/platform.h"

#include <nng/nng.h>

#include <unistd.h>

namespace pellandra::platform {

bool restrictListenerToUser(std::uint32_t listenerId) {
    nng_listener listener{};
    listener.id = listenerId;
    // Owner read and write only: connecting needs write permission on the file.
    return nng_listener_set_int(listener, NNG_OPT_IPC_PERMISSIONS, 0600) == 0;
}

bool peerIsCurrentUser(std::uint32_t pipeId) {
    nng_pipe pipe{};
    pipe.id = pipeId;
    std::uint64_t uid = 0;
    if (nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_UID, &uid) != 0) {
        return false;
    }
    return uid == static_cast<std::uint64_t>(::geteuid());
}

} // namespace pellandra::platform
