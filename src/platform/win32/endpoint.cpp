// The local endpoints' guard on Windows. nng's ipc endpoints are named pipes:
// the listener creates each pipe instance with a security descriptor that
// lets the user alone connect, and a peer's user is read from its process's
// token.
#include "platform/platform.h"
#include "platform/win32/security.h"

#include <nng/nng.h>

namespace pellandra::platform {

namespace {

// The pipes' descriptor. nng keeps a pointer to it, not a copy, and uses it
// for every pipe instance it creates, so it lives until the process ends.
win32::UserOnlySecurity *pipeSecurity() {
    static const std::unique_ptr<win32::UserOnlySecurity> security =
        win32::UserOnlySecurity::create(FILE_ALL_ACCESS);
    return security.get();
}

} // namespace

bool restrictListenerToCurrentUser(std::uint32_t listenerId) {
    win32::UserOnlySecurity *security = pipeSecurity();
    if (security == nullptr) {
        return false;
    }
    nng_listener listener{};
    listener.id = listenerId;
    return nng_listener_set_ptr(listener, NNG_OPT_IPC_SECURITY_DESCRIPTOR,
                                security->descriptor()) == 0;
}

bool pipePeerIsCurrentUser(std::uint32_t pipeId) {
    nng_pipe pipe{};
    pipe.id = pipeId;
    std::uint64_t peerProcess = 0;
    if (nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_PID, &peerProcess) != 0) {
        return false;
    }
    const std::optional<win32::Sid> peer = win32::processUserSid(static_cast<DWORD>(peerProcess));
    const std::optional<win32::Sid> user = win32::currentUserSid();
    return peer && user && *peer == *user;
}

} // namespace pellandra::platform
