// The private endpoint on POSIX: a socket file in the user's folder of named
// objects, which is the user's own (mode 0700, owned by the user, not a link)
// and checked as such on every opening, so no other account can make, take or
// remove anything in it.
#include "platform/posix/private_endpoint.h"

#include "platform/platform.h"
#include "platform/posix/named_mutex_store.h"

#include <new>

#include "platform/common/private_endpoint_key.h"

namespace pellandra::platform {

namespace posix {

std::string privateEndpointFileName(std::string_view channelKey) {
    return "s." + std::string(channelKey) + ".ipc";
}

std::string privateEndpointPathIn(std::string_view folder, std::string_view channelKey) {
    return std::string(folder) + "/" + privateEndpointFileName(channelKey);
}

} // namespace posix

std::optional<std::string> privateLocalEndpointPath(std::string_view channelKey, NameFingerprint,
                                                    std::string &why) {
    if (!isPrivateEndpointKey(channelKey)) {
        why = "the channel's key is not 32 lowercase hexadecimal digits";
        return std::nullopt;
    }
    try {
        NamedMutexFailure failure;
        const std::optional<std::string> folder = posix::namedMutexDirectory(&failure);
        if (!folder) {
            why = "no folder of our own for it: " + failure.reason;
            return std::nullopt;
        }
        std::string path = posix::privateEndpointPathIn(*folder, channelKey);
        if (path.size() > maximumLocalEndpointPathLength()) {
            why = "its path " + path + " is longer than a local endpoint's path may be";
            return std::nullopt;
        }
        return path;
    } catch (const std::bad_alloc &) {
        why = "no memory";
        return std::nullopt;
    }
}

} // namespace pellandra::platform
