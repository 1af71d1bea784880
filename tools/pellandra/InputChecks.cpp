// What the library refuses to send, checked by the command before it calls the
// library, so that a person learns the limit instead of a failed delivery.
#include "Commands.h"

#include "platform/platform.h"

#include <PellandraIPC.h>

#include <cstddef>
#include <string_view>

namespace pellandra::command {

namespace {

// The channel's endpoint path is "/tmp/" CHANNEL ".ipc".
constexpr std::string_view endpointPathOverhead = "/tmp/.ipc";

} // namespace

std::optional<std::string> channelNameProblem(const std::string &channel) {
    if (platform::containsPathSeparator(channel)) {
        return "the channel name '" + channel +
               "' holds a path separator ('/' or '\\'); choose a name without one";
    }
    const std::size_t limit =
        platform::maximumLocalEndpointPathLength() - endpointPathOverhead.size();
    if (channel.size() > limit) {
        return "the channel name is " + std::to_string(channel.size()) +
               " bytes long; a channel name holds at most " + std::to_string(limit) +
               " bytes here (the local endpoint's path limit)";
    }
    if (!platform::isValidUtf8(channel)) {
        return "the channel name is not valid UTF-8";
    }
    return std::nullopt;
}

std::optional<std::string> envelopeSizeProblem(const SendRequest &request,
                                               std::size_t timeValueLength) {
    const std::size_t fixed =
        PELLANDRA_ENVELOPE_FIXED_LENGTH + timeValueLength + PELLANDRA_HASH_VALUE_LENGTH;
    const std::size_t texts = request.from.size() + request.to.size() + request.instruction.size() +
                              request.message.size();
    if (fixed + texts <= PELLANDRA_ENVELOPE_MAX_LENGTH) {
        return std::nullopt;
    }
    const std::size_t room = PELLANDRA_ENVELOPE_MAX_LENGTH - fixed;
    return "the message is too large: its envelope would be " + std::to_string(fixed + texts) +
           " bytes, over the " + std::to_string(PELLANDRA_ENVELOPE_MAX_LENGTH) +
           " bytes an envelope may hold; --from, --to, the instruction and --message share " +
           std::to_string(room) + " bytes (they take " + std::to_string(texts) + ")";
}

} // namespace pellandra::command
