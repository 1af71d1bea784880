// The envelope of one message: its JSON text, its time value and its digest.
//
// The sending host stamps TimeValue and HashValue; the library writes them into
// the envelope unchanged and the receiver recomputes both by the same rules, so
// every sender and receiver must use the same clock rule and secret.
#pragma once

#include "Message/Secret.h"
#include "PellandraIPC.h"
#include "Tool/Text.h"
#include "platform/platform.h"

#include <cstddef>
#include <cstdint>

namespace pellandra {

// Length of an envelope whose six values are empty.
inline constexpr std::size_t envelopeFixedLength = 84;

// Why an envelope could not be built.
enum class EnvelopeProblem {
    None,
    RecordAbsent,     // no record at all
    TextAbsent,       // one of the nine texts is absent
    TimeValueTooLong, // the joined TimeValue exceeds 511 characters
    OutOfMemory,      // no block for the text
};

// An envelope text, or nothing and why.
struct BuiltEnvelope {
    OwnedText text;
    EnvelopeProblem problem = EnvelopeProblem::None;
};

// Whether the texts that take part in the digest are present: all but the
// HashValue.
bool digestTextsPresent(const PellandraMessage &record);

// Whether all nine texts of the record are present.
bool allTextsPresent(const PellandraMessage &record);

// The envelope text of a record:
// {"From":"..", "To":"..", "Instruction":"..", "Message":"..", "TimeValue":"..", "HashValue":".."}
// with the values as they stand (nothing escaped) and TimeValue the four pieces
// joined. Nothing when the record or one of its nine texts is absent, when the
// joined TimeValue exceeds 511 characters, or when memory runs out.
OwnedText buildEnvelope(const PellandraMessage *record);

// The same, telling why there is none.
BuiltEnvelope buildEnvelopeExplained(const PellandraMessage *record);

// The digest text of the record's digest input: From, To, TimeValue1 to
// TimeValue4, the secret, Instruction and Message, joined without separators.
// Nothing when one of those texts is absent or memory runs out. The input
// block is wiped after use.
OwnedText computeEnvelopeDigest(const PellandraMessage &record, const EnvelopeSecret &secret);

// The same with the secret of the process; nothing also when there is none.
OwnedText computeEnvelopeDigest(const PellandraMessage &record);

// The time value of a local calendar time: (year - 2015) x the length of that
// year, plus ((day x 24 + hour) x 60 + minute) x 60 + second. The month takes
// no part and the day counts from 1.
std::int64_t timeValueOf(const platform::CalendarTime &time);

// The time value of the current local time, or 0 when it cannot be had.
std::int64_t getTimeValue();

} // namespace pellandra
