// Local endpoints on Windows are named pipes: the listener creates each pipe
// instance with a security descriptor that lets the user alone connect, and a
// peer's user is read from its process's token, or from the system's process
// listing when the token refuses to tell.
#include "platform/platform.h"
#include "platform/win32/security.h"

#include <limits>

namespace pellandra::platform {

namespace {

// The pipes' descriptor. A listener keeps a pointer to it, not a copy, and
// uses it for every pipe instance it creates, so it lives until the process
// ends.
win32::UserOnlySecurity *pipeSecurity() {
    static const std::unique_ptr<win32::UserOnlySecurity> security =
        win32::UserOnlySecurity::create(FILE_ALL_ACCESS);
    return security.get();
}

// The peer's process as the system numbers processes; nothing when the
// transport told none, or one that no process of the system can have.
std::optional<DWORD> processOf(const LocalPeer &peer) {
    if (!peer.processId || *peer.processId > std::numeric_limits<DWORD>::max()) {
        return std::nullopt;
    }
    return static_cast<DWORD>(*peer.processId);
}

} // namespace

std::optional<CurrentUserEndpointAccess> currentUserEndpointAccess() {
    win32::UserOnlySecurity *security = pipeSecurity();
    if (security == nullptr) {
        return std::nullopt;
    }
    return EndpointSecurityDescriptor{security->descriptor()};
}

bool localPeerIsCurrentUser(const LocalPeer &peer) {
    const std::optional<DWORD> process = processOf(peer);
    const std::optional<win32::Sid> current = win32::currentUserSid();
    if (!process || !current) {
        return false;
    }
    const std::optional<win32::Sid> user = win32::processUser(*process);
    return user && *user == *current;
}

bool localPeerInCurrentSession(const LocalPeer &peer) {
    const std::optional<DWORD> process = processOf(peer);
    const std::optional<DWORD> ours = win32::currentSession();
    const std::optional<DWORD> theirs = process ? win32::processSession(*process) : std::nullopt;
    return ours && theirs && *ours == *theirs;
}

} // namespace pellandra::platform
