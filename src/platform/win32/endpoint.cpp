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

} // namespace

std::optional<CurrentUserEndpointAccess> currentUserEndpointAccess() {
    win32::UserOnlySecurity *security = pipeSecurity();
    if (security == nullptr) {
        return std::nullopt;
    }
    return EndpointSecurityDescriptor{security->descriptor()};
}

bool localPeerIsCurrentUser(const LocalPeer &peer) {
    if (!peer.processId || *peer.processId > std::numeric_limits<DWORD>::max()) {
        return false;
    }
    const std::optional<win32::Sid> current = win32::currentUserSid();
    if (!current) {
        return false;
    }
    const auto processId = static_cast<DWORD>(*peer.processId);
    const win32::ProcessTokenUser token = win32::processTokenUser(processId);
    // An elevated listener of our own user keeps its token from a sender that
    // is not elevated; the process listing still names its user.
    const std::optional<win32::Sid> listed =
        !token.user && token.refused ? win32::listedProcess(processId).user : std::nullopt;
    return win32::processRunsAs(token.user, listed, *current);
}

bool localPeerInCurrentSession(const LocalPeer &peer) {
    if (!peer.processId || *peer.processId > std::numeric_limits<DWORD>::max()) {
        return false;
    }
    const std::optional<DWORD> ours = win32::currentSession();
    const std::optional<DWORD> theirs = win32::processSession(static_cast<DWORD>(*peer.processId));
    return ours && theirs && *ours == *theirs;
}

} // namespace pellandra::platform
