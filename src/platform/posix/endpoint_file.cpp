// Local endpoints as files: a Unix-domain socket at a path, which anyone who
// may write the folder can remove or replace while its listener lives.
#include "platform/platform.h"

#include "platform/posix/descriptor.h"

#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace pellandra::platform {
namespace {

std::optional<struct stat> statusOf(std::string_view path) {
    struct stat status {};
    if (::lstat(std::string(path).c_str(), &status) != 0) {
        return std::nullopt;
    }
    return status;
}

} // namespace

std::optional<LocalEndpointMark> markLocalEndpoint(std::string_view path) {
    const std::optional<struct stat> status = statusOf(path);
    if (!status || !S_ISSOCK(status->st_mode)) {
        return std::nullopt;
    }
    return LocalEndpointMark{static_cast<std::uint64_t>(status->st_dev),
                             static_cast<std::uint64_t>(status->st_ino)};
}

bool localEndpointStillThere(std::string_view path, const LocalEndpointMark &mark) {
    const std::optional<LocalEndpointMark> now = markLocalEndpoint(path);
    return now && now->device == mark.device && now->node == mark.node;
}

bool localEndpointPresent(std::string_view) {
    // A bind fails on a path where a socket listens, and the transport
    // removes one that nobody listens on.
    return false;
}

bool localEndpointHeldByCurrentUser(std::string_view path) {
    // The transport removes a socket that no process listens on before it
    // binds, so a socket of ours that is still there has a listener; and one
    // that is gone by now was given up an instant ago.
    const std::optional<struct stat> status = statusOf(path);
    if (!status) {
        return errno == ENOENT;
    }
    return S_ISSOCK(status->st_mode) && status->st_uid == ::geteuid();
}

namespace {

std::string accountName(uid_t owner) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd *found = nullptr;
    if (::getpwuid_r(owner, &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_name == nullptr) {
        return {};
    }
    return found->pw_name;
}

// Whether a listener takes a connection at the socket path. The connection
// never asks to block and is closed unused: a listener sees a peer that came
// and went before it said anything.
bool socketAnswers(std::string_view path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const posix::Descriptor socket(
        ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) {
        return false;
    }
    if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) ==
        0) {
        return true;
    }
    // A listener whose queue is full is there all the same.
    return errno == EAGAIN || errno == EINPROGRESS;
}

} // namespace

LocalEndpointLook lookAtLocalEndpoint(std::string_view path) {
    LocalEndpointLook look;
    const std::optional<struct stat> status = statusOf(path);
    if (!status) {
        return look;
    }
    look.present = true;
    look.isEndpoint = S_ISSOCK(status->st_mode);
    look.ownerId = static_cast<std::uint64_t>(status->st_uid);
    look.ownerName = accountName(status->st_uid);
    look.answers = look.isEndpoint && socketAnswers(path);
    return look;
}

} // namespace pellandra::platform
