// Local endpoints on POSIX are socket files: only their owner reaches them,
// and a peer's account is the uid that the kernel records for the connection.
#include "platform/platform.h"

#include <unistd.h>

namespace pellandra::platform {

namespace {

// Read and write for the owner only: connecting needs write permission.
constexpr int ownerOnlySocketMode = 0600;

} // namespace

std::optional<CurrentUserEndpointAccess> currentUserEndpointAccess() {
    return EndpointFileMode{ownerOnlySocketMode};
}

bool localPeerIsCurrentUser(const LocalPeer &peer) {
    // The uid is the kernel's record of the connecting process; a process id
    // alone could name a process that ended and whose number came back.
    return peer.userId && *peer.userId == static_cast<std::uint64_t>(::geteuid());
}

bool localPeerInCurrentSession(const LocalPeer &) {
    // The user's lock folder, and so its named mutexes and boards, serve all
    // of the user's logins at once.
    return true;
}

} // namespace pellandra::platform
