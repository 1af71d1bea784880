/*
 * Turns a record into its JSON envelope, and derives the two values a sender stamps on it: a
 * digest over its texts and a secret, and a number taken from the local clock. The envelope needs
 * all nine texts, the digest only the eight without HashValue. The envelope code copies HashValue
 * as it finds it and never computes it, so a sender has to have the digest in the record before
 * building the envelope.
 */
#include "Message/Envelope.h"

#include "Message/Digest.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace pellandra {

namespace {

// Equal to 2^31 - 1, so a size that passes the check against it keeps its value in the cast to
// std::uint32_t for safeAlloc.
constexpr std::size_t largestBlock = 2147483647u;
// Has to cover the 84 characters of envelopeFixedLength plus the terminator, 85 in all. The rest
// is spare, so the snprintf into the block cannot cut the envelope.
constexpr std::size_t envelopeRoom = 205;
constexpr std::int64_t secondsPerDay = 86400;
constexpr std::int64_t firstYear = 2015;

// Wipes a block that held the secret when it goes out of scope.
class WipeOnExit {
  public:
    // Borrows the block without owning it, so it must be destroyed while the block is still
    // allocated.
    WipeOnExit(char *block, std::size_t size) : block_(block), size_(size) {}
    ~WipeOnExit() { wipeMemory(block_, size_); }
    WipeOnExit(const WipeOnExit &) = delete;
    WipeOnExit &operator=(const WipeOnExit &) = delete;

  private:
    char *block_;
    std::size_t size_;
};

// 2024 and 2000 are leap years, 2100 is not.
bool isLeapYear(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

} // namespace

bool digestTextsPresent(const PellandraMessage &record) {
    for (const char *text :
         {record.From, record.To, record.TimeValue1, record.TimeValue2, record.TimeValue3,
          record.TimeValue4, record.Instruction, record.Message}) {
        if (text == nullptr) {
            return false;
        }
    }
    return true;
}

bool allTextsPresent(const PellandraMessage &record) {
    // HashValue is tested apart because it carries the digest and so cannot be part of the
    // digest's input.
    return digestTextsPresent(record) && record.HashValue != nullptr;
}

BuiltEnvelope buildEnvelopeExplained(const PellandraMessage *record) {
    if (record == nullptr) {
        return {nullptr, EnvelopeProblem::RecordAbsent};
    }
    if (!allTextsPresent(*record)) {
        return {nullptr, EnvelopeProblem::TextAbsent};
    }
    const std::array<const char *, 9> texts = {
        record->From,       record->To,         record->Instruction,
        record->Message,    record->TimeValue1, record->TimeValue2,
        record->TimeValue3, record->TimeValue4, record->HashValue,
    };
    std::size_t total = 0;
    for (const char *text : texts) {
        total += std::strlen(text);
        // Tested after each text, so the sum stays bounded and adding envelopeRoom below cannot
        // wrap around.
        if (total > largestBlock) {
            return {nullptr, EnvelopeProblem::OutOfMemory};
        }
    }
    char timeValue[textBufferSize] = {};
    // snprintf returns the length the whole text needs, not what it wrote. A result equal to the
    // buffer size is therefore already a cut, as the terminator takes the last byte.
    const int joined = std::snprintf(timeValue, sizeof timeValue, "%s%s%s%s", record->TimeValue1,
                                     record->TimeValue2, record->TimeValue3, record->TimeValue4);
    // A cut TimeValue would no longer match the digest over its pieces.
    if (joined < 0 || static_cast<std::size_t>(joined) >= sizeof timeValue) {
        return {nullptr, EnvelopeProblem::TimeValueTooLong};
    }
    const std::size_t size = total + envelopeRoom;
    if (size > largestBlock) {
        return {nullptr, EnvelopeProblem::OutOfMemory};
    }
    OwnedText envelope = safeAlloc(static_cast<std::uint32_t>(size));
    if (!envelope) {
        return {nullptr, EnvelopeProblem::OutOfMemory};
    }
    std::snprintf(envelope.get(), size,
                  "{\"From\":\"%s\", \"To\":\"%s\", \"Instruction\":\"%s\", \"Message\":\"%s\", "
                  "\"TimeValue\":\"%s\", \"HashValue\":\"%s\"}",
                  record->From, record->To, record->Instruction, record->Message, timeValue,
                  record->HashValue);
    return {std::move(envelope), EnvelopeProblem::None};
}

OwnedText buildEnvelope(const PellandraMessage *record) {
    return buildEnvelopeExplained(record).text;
}

OwnedText computeEnvelopeDigest(const PellandraMessage &record, const EnvelopeSecret &secret) {
    const char *const before[] = {record.From,       record.To,         record.TimeValue1,
                                  record.TimeValue2, record.TimeValue3, record.TimeValue4};
    const char *const after[] = {record.Instruction, record.Message};
    // The arrays above only copy pointers; the strlen calls below need this check to have passed.
    if (!digestTextsPresent(record)) {
        return nullptr;
    }
    std::size_t total = secret.bytes().size();
    for (const char *text : before) {
        total += std::strlen(text);
    }
    for (const char *text : after) {
        total += std::strlen(text);
    }
    if (total + 1 > largestBlock) {
        return nullptr;
    }
    OwnedText input = safeAlloc(static_cast<std::uint32_t>(total + 1));
    if (!input) {
        return nullptr;
    }
    // Declared after input, so it is destroyed first: the block is wiped while still allocated, on
    // the normal return too, once the digest has been made.
    WipeOnExit wipe(input.get(), total + 1);
    char *cursor = input.get();
    auto append = [&cursor](std::string_view piece) {
        std::memcpy(cursor, piece.data(), piece.size());
        cursor += piece.size();
    };
    // The order is part of the digest. From "A", To "B", pieces "1" to "4", secret "S",
    // Instruction "I" and Message "M" give "AB1234SIM".
    for (const char *text : before) {
        append(text);
    }
    append(secret.bytes());
    for (const char *text : after) {
        append(text);
    }
    // The explicit length keeps the spare last byte out of the digest and lets the secret hold
    // zero bytes.
    return digestText(std::string_view(input.get(), total));
}

OwnedText computeEnvelopeDigest(const PellandraMessage &record) {
    const EnvelopeSecret *secret = envelopeSecret();
    if (secret == nullptr) {
        return nullptr;
    }
    return computeEnvelopeDigest(record, *secret);
}

std::int64_t timeValueOf(const platform::CalendarTime &time) {
    const std::int64_t year = time.year;
    // The length of the current year is applied to all the years since 2015. For day 5 of a month
    // in 2024 at 01:02:03 that is 9 x 31622400 + 435723 = 285037323.
    const std::int64_t yearLength = (isLeapYear(year) ? 366 : 365) * secondsPerDay;
    const std::int64_t secondOfMonth =
        ((static_cast<std::int64_t>(time.day) * 24 + time.hour) * 60 + time.minute) * 60 +
        time.second;
    return (year - firstYear) * yearLength + secondOfMonth;
}

std::int64_t getTimeValue() {
    const std::optional<platform::CalendarTime> now = platform::currentLocalTime();
    if (!now) {
        return 0;
    }
    return timeValueOf(*now);
}

} // namespace pellandra
