// Reading a received envelope back into a message record.
#pragma once

#include "PellandraIPC.h"

#include <cstddef>
#include <memory>

namespace pellandra {

// Frees the nine texts of a record made by readEnvelope, each only if present,
// and then the record. An absent record is ignored.
void freeMessageRecord(PellandraMessage *record) noexcept;

struct RecordDeleter {
    void operator()(PellandraMessage *record) const noexcept { freeMessageRecord(record); }
};

// A record made by readEnvelope, with the texts it owns.
using MessageRecord = std::unique_ptr<PellandraMessage, RecordDeleter>;

// The number of TimeValue characters a record holds: 3, 4, 4 and 5 in its pieces.
inline constexpr std::size_t timeValuePieceLengths[4] = {3, 4, 4, 5};
inline constexpr std::size_t timeValueLengthLimit = 16;

// A new record with the six fields of the envelope, looked up by key without
// regard to case. A missing key, or a text the tokenizer rejects, leaves the
// field absent, except the four TimeValue pieces, which hold characters 1-3,
// 4-7, 8-11 and 12-16 of TimeValue and are empty where it has none. An absent
// text gives a record whose texts are all absent; nothing only when the record
// itself cannot be allocated.
MessageRecord readEnvelope(const char *envelope);

} // namespace pellandra
