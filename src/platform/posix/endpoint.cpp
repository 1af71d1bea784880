// Local endpoints of the transport: socket files that only their owner reaches.
#include "platform/platform.h"

#include <nng/nng.h>
#include <unistd.h>

namespace pellandra::platform {

namespace {

// Read and write for the owner only: connecting needs write permission.
constexpr int ownerOnlySocketMode = 0600;

} // namespace

bool restrictListenerToCurrentUser(std::uint32_t listenerId) {
    nng_listener listener{};
    listener.id = listenerId;
    return nng_listener_set_int(listener, NNG_OPT_IPC_PERMISSIONS, ownerOnlySocketMode) == 0;
}

bool pipePeerIsCurrentUser(std::uint32_t pipeId) {
    nng_pipe pipe{};
    pipe.id = pipeId;
    std::uint64_t peer = 0;
    if (nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_UID, &peer) != 0) {
        return false;
    }
    return peer == static_cast<std::uint64_t>(geteuid());
}

} // namespace pellandra::platform
