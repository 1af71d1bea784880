// Whether to trust a received envelope: its freshness, then its digest.
#pragma once

#include "Message/Secret.h"
#include "PellandraIPC.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace pellandra {

// How far, in seconds, a message time may lie before the receiver's own.
inline constexpr std::uint64_t freshnessWindow = 2;

// The text read like strtol with base 16 (leading white space, an optional
// sign and 0x, then hexadecimal digits of either case up to the first other
// character); 0 for an absent text, one without digits, or a number outside
// the signed 32-bit range.
std::int32_t hexToNumber(const char *text);

// The message time of a record: its TimeValue pieces joined (at most 16
// characters), right-aligned in 16 columns, and columns 1-3, 4-7, 8-11 and
// 12-16 read each on its own and combined at bits 52, 36, 20 and 0. Nothing
// when the aligned text cannot be made.
std::optional<std::int64_t> messageTimeValue(const PellandraMessage &record);

// Whether a message time lies within the freshness window before `now`: 0 to 2
// seconds earlier. A later time is not fresh.
bool isFresh(std::int64_t now, std::int64_t messageTime);

// Compares a digest text with a received HashValue in a time that does not
// depend on where they differ. A difference in length is a mismatch at once.
bool digestTextsMatch(std::string_view digest, const char *hashValue);

// What the checks of an envelope found, in their order.
enum class EnvelopeCheck {
    Valid,
    Unreadable,     // no record, or one without every text: the reader could not read it
    Stale,          // the message time is not within the freshness window, or unusable
    DigestMismatch, // no secret, or the HashValue differs
    NoMemory,       // the digest could not be computed (an allocation report is written)
};

// Checks the envelope as verifyEnvelope does, with the same lines, and tells
// which check failed.
EnvelopeCheck checkEnvelope(const PellandraMessage *record, std::int64_t now,
                            const EnvelopeSecret *secret);

// The same with the current time value and the secret of the process.
EnvelopeCheck checkEnvelope(const PellandraMessage *record);

// True when the message time lies within 2 seconds before `now` (a later time
// fails too) and the HashValue equals the digest text recomputed with
// `secret`. A stale envelope writes the three "Replay attack" [Warning] lines;
// the digest test writes "Success" ([Normal]) or "Fail" ([Warning]). An absent
// record is false without a line; an absent secret fails every digest test.
bool verifyEnvelope(const PellandraMessage *record, std::int64_t now, const EnvelopeSecret *secret);

// The same with the secret of the process.
bool verifyEnvelope(const PellandraMessage *record, std::int64_t now);

// The same with the current time value and the secret of the process.
bool verifyEnvelope(const PellandraMessage *record);

} // namespace pellandra
