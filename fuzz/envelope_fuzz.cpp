// The envelope path of the receiver over arbitrary bytes: the tokenizer, the
// reader and the verification, with the properties each must keep whatever
// arrives on the endpoint.
#include "FuzzSupport.h"
#include "Message/Envelope.h"
#include "Message/Reader.h"
#include "Message/Secret.h"
#include "Message/Verify.h"
#include "Tool/Json.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

using namespace pellandra;

namespace {

// A secret for this program only: the bytes 1 to 71.
const EnvelopeSecret &fuzzSecret() {
    // Declared before the flag below because the lambda that sets the flag writes into it.
    static EnvelopeSecret secret;
    // Decoding happens once, on the first call; later calls only test the stored flag again.
    static const bool decoded = [] {
        std::string hex;
        // Counting from 1 keeps a zero byte out of the secret, since one would make it malformed.
        for (int byte = 1; byte <= static_cast<int>(envelopeSecretSize); ++byte) {
            static const char digits[] = "0123456789abcdef";
            // The high half goes first: byte 71 is 0x47 and gives "47", byte 1 gives "01".
            hex += digits[byte >> 4];
            hex += digits[byte & 15];
        }
        return decodeEnvelopeSecret(hex, secret) == SecretProblem::None;
    }();
    require(decoded, "the fuzz secret decodes");
    return secret;
}

// Plain comparisons take a char of 0x80 or above without the cast to unsigned char that
// std::isxdigit would need.
bool isHexDigit(char byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f') ||
           (byte >= 'A' && byte <= 'F');
}

// The text ends at the first zero byte while the tokenizer was given the whole input, so a token
// made beyond that byte fails the range check here. With a negative count the loop does not run.
void checkTokens(std::string_view text, int count, const JsonTokenTable &tokens) {
    require(count >= jsonIncomplete, "the tokenizer result is -3, -2, -1 or a count");
    require(count <= static_cast<int>(jsonTokenCapacity), "at most 64 tokens");
    for (int index = 0; index < count; ++index) {
        const JsonToken &token = tokens[static_cast<std::size_t>(index)];
        require(token.type >= JsonType::Object && token.type <= JsonType::Primitive,
                "every token made has a type");
        // The signs are settled before the casts, which would turn a negative offset into a huge
        // index.
        require(token.start >= 0 && token.end >= token.start &&
                    static_cast<std::size_t>(token.end) <= text.size(),
                "a token lies inside the text");
        require(token.size >= 0, "a token's size is not negative");
        const auto start = static_cast<std::size_t>(token.start);
        const auto end = static_cast<std::size_t>(token.end);
        switch (token.type) {
        case JsonType::Object:
            // The offsets of an object or array take in its brackets: "{}" at the start of the
            // text has start 0 and end 2.
            require(text[start] == '{' && text[end - 1] == '}', "an object is braced");
            break;
        case JsonType::Array:
            require(text[start] == '[' && text[end - 1] == ']', "an array is bracketed");
            break;
        case JsonType::String:
            // The offsets of a string leave its quotes out: for "ab" with its opening quote at 0,
            // start is 1 and end is 3. The closing quote is therefore at text[end], which needs
            // end to be below the size. An empty string has start equal to end.
            require(start >= 1 && text[start - 1] == '"' && end < text.size() && text[end] == '"',
                    "a string lies between quotes");
            break;
        default:
            require(end > start, "a primitive is not empty");
            break;
        }
    }
}

// Everything the reader gives must be a sound record.
void checkRecord(const PellandraMessage &record) {
    const char *pieces[4] = {record.TimeValue1, record.TimeValue2, record.TimeValue3,
                             record.TimeValue4};
    // The pieces must be filled from the left. With widths 3, 4, 4 and 5, a text of five
    // characters has to arrive as 3, 2, 0 and 0 characters.
    bool shortPieceSeen = false;
    for (std::size_t index = 0; index < 4; ++index) {
        require(pieces[index] != nullptr, "the TimeValue pieces are present");
        const std::size_t length = std::strlen(pieces[index]);
        require(length <= timeValuePieceLengths[index], "a TimeValue piece keeps its width");
        require(!shortPieceSeen || length == 0, "a short piece is followed by empty ones");
        // Updated after the check, so the first short piece may itself hold characters; only those
        // after it must be empty.
        shortPieceSeen = shortPieceSeen || length < timeValuePieceLengths[index];
    }
}

// Joining a null piece would be undefined, which is why checkRecord has to run on the fuzzed
// record first.
std::string joinedTimeValue(const PellandraMessage &record) {
    return std::string(record.TimeValue1) + record.TimeValue2 + record.TimeValue3 +
           record.TimeValue4;
}

bool holdsQuoteOrBackslash(const char *text) {
    return std::strpbrk(text, "\"\\") != nullptr;
}

// An envelope written from a record whose values hold neither a quote nor a
// backslash reads back into the same texts.
void checkRoundTrip(const PellandraMessage &record) {
    for (const char *text :
         {record.From, record.To, record.Instruction, record.Message, record.HashValue}) {
        // Values are written unescaped, so a quote could end one early and a backslash could begin
        // an escape. Such a record, or one with an absent text, is passed over and not counted as
        // a failure.
        if (text == nullptr || holdsQuoteOrBackslash(text)) {
            return;
        }
    }
    if (holdsQuoteOrBackslash(joinedTimeValue(record).c_str())) {
        return;
    }
    const OwnedText envelope = buildEnvelope(&record);
    require(envelope != nullptr, "a complete record makes an envelope");
    const MessageRecord again = readEnvelope(envelope.get());
    require(again != nullptr, "the envelope reads back");
    // A null on either side counts as a difference, so a field lost in reading fails the check and
    // strcmp is not given a null.
    const auto same = [](const char *left, const char *right) {
        return left != nullptr && right != nullptr && std::strcmp(left, right) == 0;
    };
    require(same(again->From, record.From) && same(again->To, record.To) &&
                same(again->Instruction, record.Instruction) &&
                same(again->Message, record.Message) && same(again->HashValue, record.HashValue),
            "the fields read back unchanged");
    // The envelope carries the time value as one text, so the joined texts are compared and not
    // the single pieces.
    require(joinedTimeValue(*again) == joinedTimeValue(record), "the TimeValue reads back");
}

// Every clock reading is derived from the record's own time value, so the outcome does not depend
// on when the fuzzer runs. Outside the window the envelope must fail whatever its digest; inside
// it, the digest alone may decide.
void checkVerification(const PellandraMessage &record) {
    const std::optional<std::int64_t> messageTime = messageTimeValue(record);
    require(messageTime.has_value(), "a record's message time can be had");

    const std::string joined = joinedTimeValue(record);
    // An empty time value starts as false, so nothing is claimed about the number it gives.
    bool onlyHexDigits = !joined.empty();
    for (char byte : joined) {
        onlyHexDigits = onlyHexDigits && isHexDigit(byte);
    }
    if (onlyHexDigits) {
        // Compared as unsigned because sixteen digits can set the top bit: "ffffffffffffffff" is
        // -1 as a signed value. The pieces hold at most 16 characters, so strtoull cannot
        // overflow.
        require(static_cast<std::uint64_t>(*messageTime) ==
                    std::strtoull(joined.c_str(), nullptr, 16),
                "a TimeValue of hexadecimal digits is that number");
    }

    // Adds in unsigned arithmetic because a fuzzed time may lie at the edge of the range, where a
    // signed sum would overflow. For 7fffffffffffffff, a shift of 3 wraps to 8000000000000002.
    const auto shifted = [&](std::int64_t seconds) {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(*messageTime) +
                                         static_cast<std::uint64_t>(seconds));
    };
    const EnvelopeSecret &secret = fuzzSecret();
    // The shift moves the receiver's clock and not the message: +3 makes the envelope three
    // seconds old, -1 places it one second ahead.
    require(!verifyEnvelope(&record, shifted(3), &secret), "a stale envelope fails");
    require(!verifyEnvelope(&record, shifted(-1), &secret), "an envelope from the future fails");
    const bool fresh = verifyEnvelope(&record, shifted(2), &secret);
    const bool now = verifyEnvelope(&record, *messageTime, &secret);
    require(fresh == now, "the window holds 0 to 2 seconds alike");
    // Checked in one direction only: a pass must come with the matching digest, while a refusal is
    // not looked into.
    if (now) {
        const OwnedText digest = computeEnvelopeDigest(record, secret);
        require(digest != nullptr && std::strcmp(digest.get(), record.HashValue) == 0,
                "only the right digest passes");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The bytes exactly, without a terminator after them: the tokenizer must
    // stop at the given length.
    const auto exact = std::make_unique<char[]>(size == 0 ? 1 : size);
    // An empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size > 0) {
        std::memcpy(exact.get(), data, size);
    }
    JsonTokenTable tokens;
    JsonTokenizerState state;
    const int count = tokenizeJson(exact.get(), size, tokens, state);

    // What the receiver hands over: the text up to the first zero byte.
    const std::string received(reinterpret_cast<const char *>(data), size);
    // Measured up to the first zero byte: the four bytes '{', '}', zero and 'x' give size 4 but a
    // text of 2. The view points into received, which must outlive it.
    const std::string_view text(received.c_str());
    checkTokens(text, count, tokens);

    // A fresh table and state, so that the second run cannot lean on what the first one left.
    JsonTokenTable again;
    JsonTokenizerState againState;
    require(tokenizeJson(received.c_str(), text.size(), again, againState) == count,
            "a zero byte ends the text");

    const MessageRecord record = readEnvelope(received.c_str());
    require(record != nullptr, "the reader always makes a record");
    // Must come before the next two checks, which join the pieces without testing them for null.
    checkRecord(*record);
    checkRoundTrip(*record);
    checkVerification(*record);
    return 0;
}
