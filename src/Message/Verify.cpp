/*
 * Decides whether a received record is accepted, by its time first and its digest second.
 * messageTimeValue rebuilds the 64-bit time from the four text pieces with hexToNumber, and
 * isFresh compares it with the receiver's clock. Only a fresh and complete record gets its digest
 * recomputed with the secret and compared with HashValue. The three-argument checkEnvelope holds
 * all of this logic; the other overloads supply the current time or the process secret, and
 * verifyEnvelope reduces the outcome to true or false.
 */
#include "Message/Verify.h"

#include "Tool/Characters.h"

#include "Message/Digest.h"
#include "Message/Envelope.h"
#include "Tool/Log.h"
#include "Tool/Text.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace pellandra {

namespace {

constexpr std::size_t alignedColumns = 16;
constexpr std::size_t numberTextSize = 64;
constexpr const char *verifyStateMessage = "PellandraMessage verify state: ";

// A slice of the aligned time text: where it starts, how many digits it has, and how far its value
// moves left. The shift is four bits for each digit to the right of the slice: the first has 13
// digits after it, hence 52. The widths add up to 16 digits, or 64 bits.
struct Column {
    std::size_t offset;
    std::size_t width;
    unsigned shift;
};
constexpr Column timeColumns[4] = {{0, 3, 52}, {3, 4, 36}, {7, 4, 20}, {11, 5, 0}};

void logReplay(std::int64_t now, std::int64_t messageTime) {
    if (!logIsEnabled()) {
        return;
    }
    char nowText[numberTextSize] = {};
    char messageText[numberTextSize] = {};
    std::snprintf(nowText, sizeof nowText, "%llx", static_cast<unsigned long long>(now));
    std::snprintf(messageText, sizeof messageText, "%llx",
                  static_cast<unsigned long long>(messageTime));
    logWarning("PellandraMessage now time value: ", nowText);
    logWarning("PellandraMessage message time value: ", messageText);
    logWarning("PellandraMessage verify fail: ", "Replay attack");
}

EnvelopeCheck failDigest() {
    logWarning(verifyStateMessage, "Fail");
    return EnvelopeCheck::DigestMismatch;
}

} // namespace

std::int32_t hexToNumber(const char *text) {
    if (text == nullptr) {
        return 0;
    }
    const char *cursor = text;
    while (isAsciiSpace(*cursor)) {
        ++cursor;
    }
    bool negative = false;
    if (*cursor == '+' || *cursor == '-') {
        negative = *cursor == '-';
        ++cursor;
    }
    // "0x" counts as a prefix only when a digit follows; otherwise the 0 is the number.
    if (cursor[0] == '0' && (cursor[1] == 'x' || cursor[1] == 'X') &&
        hexDigitValue(cursor[2]) >= 0) {
        cursor += 2;
    }
    constexpr std::uint64_t limit = std::uint64_t{1} << 32;
    std::uint64_t magnitude = 0;
    bool anyDigit = false;
    for (int value = hexDigitValue(*cursor); value >= 0; value = hexDigitValue(*++cursor)) {
        anyDigit = true;
        // Saturates above every 32-bit value, so long digit runs cannot wrap.
        magnitude = magnitude >= limit ? limit : magnitude * 16 + static_cast<unsigned>(value);
    }
    if (!anyDigit) {
        return 0;
    }
    const std::int64_t number =
        negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    // The range is not symmetric: "80000000" is 2147483648, one too many, and gives 0, while
    // "-80000000" is the smallest 32-bit value and is kept.
    if (number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max()) {
        return 0;
    }
    return static_cast<std::int32_t>(number);
}

std::optional<std::int64_t> messageTimeValue(const PellandraMessage &record) {
    char joined[alignedColumns + 1] = {};
    std::size_t length = 0;
    for (const char *piece :
         {record.TimeValue1, record.TimeValue2, record.TimeValue3, record.TimeValue4}) {
        for (const char *cursor = piece; cursor != nullptr && *cursor != '\0'; ++cursor) {
            // Leaves the inner loop only; later pieces stop here at their first character, so the
            // last byte of the buffer remains the terminator.
            if (length == alignedColumns) {
                break;
            }
            joined[length++] = *cursor;
        }
    }
    // Alignment gives a short text its right weight: "65a1b2c3" fills the last eight columns, so
    // the third slice ends in "65a" and the fourth is "1b2c3", and 0x65a << 20 | 0x1b2c3 is
    // 0x65a1b2c3.
    const OwnedText aligned = rightAlignText(joined);
    if (!aligned) {
        return std::nullopt;
    }
    std::uint64_t bits = 0;
    for (const Column &column : timeColumns) {
        // Zeroed and longer than the widest slice of five characters, so the copied text is
        // terminated for hexToNumber.
        char piece[8] = {};
        std::memcpy(piece, aligned.get() + column.offset, column.width);
        // Widened with its sign, as the pieces of a negative time value need.
        const auto value =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(hexToNumber(piece)));
        bits |= value << column.shift;
    }
    return static_cast<std::int64_t>(bits);
}

bool isFresh(std::int64_t now, std::int64_t messageTime) {
    // The unsigned subtraction covers both bounds with one comparison: now 100 and message 98 give
    // 2, which is fresh, while message 101 wraps to 2^64 - 1, which is not.
    const std::uint64_t difference =
        static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(messageTime);
    return difference <= freshnessWindow;
}

bool digestTextsMatch(std::string_view digest, const char *hashValue) {
    if (hashValue == nullptr || std::strlen(hashValue) != digest.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t index = 0; index < digest.size(); ++index) {
        // Gathers the differing bits of all characters and judges them once after the loop; an
        // early exit would make the time depend on the first difference.
        difference |= static_cast<unsigned char>(digest[index] ^ hashValue[index]);
    }
    return difference == 0;
}

EnvelopeCheck checkEnvelope(const PellandraMessage *record, std::int64_t now,
                            const EnvelopeSecret *secret) {
    if (record == nullptr) {
        return EnvelopeCheck::Unreadable;
    }
    const std::optional<std::int64_t> messageTime = messageTimeValue(*record);
    if (!messageTime) {
        return EnvelopeCheck::Stale;
    }
    // A record that lacks a text is one the reader could not read whole,
    // whichever check tells it first.
    const bool complete = allTextsPresent(*record);
    if (!isFresh(now, *messageTime)) {
        logReplay(now, *messageTime);
        return complete ? EnvelopeCheck::Stale : EnvelopeCheck::Unreadable;
    }
    if (!complete) {
        // Called for its log line alone; the result stays Unreadable, so callers can tell an
        // incomplete record from a wrong digest.
        failDigest();
        return EnvelopeCheck::Unreadable;
    }
    // Without a secret no digest input can be made, so nothing can match.
    if (secret == nullptr) {
        return failDigest();
    }
    const OwnedText digest = computeEnvelopeDigest(*record, *secret);
    if (!digest) {
        reportAllocationFailure();
        return EnvelopeCheck::NoMemory;
    }
    if (!digestTextsMatch(std::string_view(digest.get()), record->HashValue)) {
        return failDigest();
    }
    logNormal(verifyStateMessage, "Success");
    return EnvelopeCheck::Valid;
}

EnvelopeCheck checkEnvelope(const PellandraMessage *record) {
    // Tested before the call because its arguments are evaluated first: an absent record would
    // otherwise cause the first read of the secret file, with its possible warning.
    if (record == nullptr) {
        return EnvelopeCheck::Unreadable;
    }
    return checkEnvelope(record, getTimeValue(), envelopeSecret());
}

bool verifyEnvelope(const PellandraMessage *record, std::int64_t now,
                    const EnvelopeSecret *secret) {
    return checkEnvelope(record, now, secret) == EnvelopeCheck::Valid;
}

bool verifyEnvelope(const PellandraMessage *record, std::int64_t now) {
    // Returns before envelopeSecret() is evaluated, so an absent record does not load the secret.
    if (record == nullptr) {
        return false;
    }
    return verifyEnvelope(record, now, envelopeSecret());
}

bool verifyEnvelope(const PellandraMessage *record) {
    if (record == nullptr) {
        return false;
    }
    return verifyEnvelope(record, getTimeValue(), envelopeSecret());
}

} // namespace pellandra
