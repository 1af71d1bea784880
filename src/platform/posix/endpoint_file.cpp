// Local endpoints as files: a Unix-domain socket at a path, which anyone who
// may write the folder can remove or replace while its listener lives.
#include "platform/platform.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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

} // namespace pellandra::platform
