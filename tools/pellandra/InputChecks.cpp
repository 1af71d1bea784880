// What the library refuses to send, checked by the command before it calls the
// library, so that a person learns the limit instead of a failed delivery.
#include "Commands.h"

#include "PellandraIPC/ChannelName.h"
#include "Tool/JsonEscape.h"

#include <PellandraIPC.h>

#include <charconv>
#include <cstddef>
#include <utility>

namespace pellandra::command {

// The library's own rule, told the way a person can act on.
std::optional<std::string> channelNameProblem(const std::string &channel) {
    const std::optional<ChannelRefusal> refusal = checkChannelName(channel.c_str());
    if (!refusal) {
        return std::nullopt;
    }
    switch (refusal->result) {
    case PELLANDRA_RESULT_CHANNEL_HAS_SEPARATOR:
        return "the channel name '" + channel +
               "' holds a path separator ('/' or '\\'); choose a name without one";
    case PELLANDRA_RESULT_CHANNEL_TOO_LONG:
        return "the channel name is " + std::to_string(channel.size()) +
               " bytes long; a channel name holds at most " +
               std::to_string(maximumChannelNameLength()) +
               " bytes here (the local endpoint's path limit)";
    case PELLANDRA_RESULT_CHANNEL_NOT_UTF8:
        return "the channel name is not valid UTF-8";
    default:
        return "the channel name " + refusal->problem;
    }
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

namespace {

// Why one text cannot stand between the quotes of its envelope field, read as
// a receiver reads it: a double quote would end the field there, and a
// backslash must begin one of the escapes the reader knows.
std::optional<std::string> fieldTextProblem(const std::string &option, const std::string &text) {
    const std::string escapes = "a backslash may only begin \\\" (a double quote), \\\\, \\/, "
                                "\\b, \\f, \\n, \\r, \\t or \\uXXXX";
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '"') {
            return option + " holds a double quote at byte " + std::to_string(at + 1) +
                   ", which would end the text in the envelope; write it as \\\"";
        }
        if (text[at] != '\\') {
            continue;
        }
        const JsonEscape escape = jsonEscapeAt(text, at);
        if (escape.kind != JsonEscape::Kind::Known) {
            return option + " holds a backslash at byte " + std::to_string(at + 1) +
                   " that no receiver could read in the envelope; " + escapes +
                   " (write \\\\ for a backslash)";
        }
        at += escape.length - 1;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> envelopeTextProblem(const SendRequest &request) {
    for (const auto &[option, text] :
         {std::pair<const char *, const std::string &>{"--from", request.from},
          {"--to", request.to},
          {"the instruction", request.instruction},
          {"--message", request.message}}) {
        if (std::optional<std::string> problem = fieldTextProblem(option, text)) {
            return problem;
        }
    }
    return std::nullopt;
}

// Digits only: no sign, no fraction, no spaces, nothing after them.
std::optional<unsigned> waitGoneSeconds(const std::string &text) {
    unsigned seconds = 0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, seconds);
    if (text.empty() || error != std::errc() || stop != end || seconds == 0 ||
        seconds > maximumWaitGoneSeconds) {
        return std::nullopt;
    }
    return seconds;
}

} // namespace pellandra::command
