// What the library refuses to send, checked by the command before it calls the
// library, so that a person learns the limit instead of a failed delivery.
#include "Commands.h"

#include "PellandraIPC/ChannelName.h"
#include "Tool/JsonEscape.h"

#include <PellandraIPC.h>

#include <charconv>
#include <cstddef>
#include <utility>
#include <vector>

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

std::optional<std::string> commandChannelProblem(const std::string &channel) {
    if (channel.empty()) {
        return std::string("the channel name is empty; name the channel (the library would take "
                           "an empty name as an endpoint named by nothing)");
    }
    return channelNameProblem(channel);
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
           std::to_string(room) + " bytes (they take " + std::to_string(texts) +
           ", a double quote counting two)";
}

namespace {

// The text as it goes into its envelope field, and for each of its bytes the
// byte of the typed text it comes from.
struct FieldText {
    std::string text;
    std::vector<std::size_t> typedByte;
};

FieldText asSent(const std::string &typed) {
    FieldText sent;
    for (std::size_t at = 0; at < typed.size(); ++at) {
        if (typed[at] == '"') {
            sent.text += '\\';
            sent.typedByte.push_back(at);
        }
        sent.text += typed[at];
        sent.typedByte.push_back(at);
    }
    return sent;
}

constexpr const char *knownEscapes = "\\\\, \\/, \\b, \\f, \\n, \\r, \\t or \\uXXXX";

// Why a typed text, its double quotes written as \", would not come back out
// of the envelope as typed: the receiver's reader ends the text at the first
// quote that no backslash escapes and refuses a backslash that begins no
// escape it knows. It turns each \" back into a quote and keeps every other
// escape as written, so a text that passes comes back as typed.
std::optional<std::string> fieldTextProblem(const std::string &option, const std::string &typed) {
    const FieldText sent = asSent(typed);
    for (std::size_t at = 0; at < sent.text.size(); ++at) {
        const char byte = sent.text[at];
        if (byte == '"') {
            // Only a typed backslash right before a typed quote takes the
            // backslash written for that quote as its own escape.
            const std::size_t quote = sent.typedByte[at];
            return option + " holds a backslash right before the double quote at byte " +
                   std::to_string(quote + 1) +
                   ", which a receiver cannot get: it reads a backslash and a quote as the quote "
                   "alone; type a double quote as it is (the command writes it as \\\" for the "
                   "envelope), and before a quote only an even number of backslashes travels";
        }
        if (byte != '\\') {
            continue;
        }
        const JsonEscape escape = jsonEscapeAt(sent.text, at);
        if (escape.kind == JsonEscape::Kind::Known) {
            at += escape.length - 1;
            continue;
        }
        const std::string where = std::to_string(sent.typedByte[at] + 1);
        if (at + 1 == sent.text.size()) {
            return option + " ends with a backslash (byte " + where +
                   ") that a receiver cannot get: it would escape the quote that closes the text "
                   "in the envelope; a backslash must begin " +
                   knownEscapes + ", which travel as typed";
        }
        return option + " holds a backslash at byte " + where +
               " that no receiver could read in the envelope; a backslash must begin " +
               knownEscapes + ", which travel as typed";
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> envelopeTextProblem(const SendRequest &request) {
    // The channel name is the To text itself: a quote in it would need a
    // backslash, which no channel name holds.
    if (const std::size_t quote = request.to.find('"'); quote != std::string::npos) {
        return "--to: the channel name holds a double quote at byte " + std::to_string(quote + 1) +
               ", which cannot travel in a channel name (in the envelope it would need a "
               "backslash before it, a path separator); choose a name without one";
    }
    for (const auto &[option, text] :
         {std::pair<const char *, const std::string &>{"--from", request.from},
          {"the instruction", request.instruction},
          {"--message", request.message}}) {
        if (std::optional<std::string> problem = fieldTextProblem(option, text)) {
            return problem;
        }
    }
    return std::nullopt;
}

SendRequest asSent(const SendRequest &request) {
    SendRequest sent = request;
    sent.from = asSent(request.from).text;
    sent.instruction = asSent(request.instruction).text;
    sent.message = asSent(request.message).text;
    return sent;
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

std::optional<double> decimalSeconds(const std::string &text, double limit) {
    const auto isDigit = [](char byte) { return byte >= '0' && byte <= '9'; };
    std::size_t at = 0;
    while (at < text.size() && isDigit(text[at])) {
        ++at;
    }
    const std::size_t wholeDigits = at;
    if (at < text.size() && text[at] == '.') {
        const std::size_t fraction = ++at;
        while (at < text.size() && isDigit(text[at])) {
            ++at;
        }
        if (at == fraction) {
            return std::nullopt; // "5." has no fraction's digits
        }
    }
    if (wholeDigits == 0 || at != text.size()) {
        return std::nullopt;
    }
    // Only digits and one full stop are left, which from_chars reads alike
    // in every locale.
    double seconds = 0;
    const auto [stop, error] =
        std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
    if (error != std::errc() || stop != text.data() + text.size() || !(seconds > 0) ||
        seconds > limit) {
        return std::nullopt;
    }
    return seconds;
}

} // namespace pellandra::command
