// A record's texts as a receiver reads them back out of its envelope: each
// backslash-quote pair one quote, nothing else decoded. The HashValue is made
// over these texts, and the sender refuses an envelope that the reader would
// read back into other texts.
#pragma once

#include "PellandraIPC.h"
#include "Tool/Text.h"

#include <optional>

namespace pellandra {

// The fields of an envelope, by their keys.
enum class EnvelopeField { From, To, Instruction, Message, TimeValue, HashValue };

// The envelope key of the field: "From", "TimeValue" and so on.
const char *envelopeFieldKey(EnvelopeField field);

// The record's texts with each backslash-quote pair turned into a quote, the
// TimeValue pieces joined first (a pair may straddle two pieces). An absent
// HashValue stays absent; the other texts are all present.
class ReadBackTexts {
  public:
    // Nothing when one of the texts of the digest is absent or memory runs out.
    static std::optional<ReadBackTexts> of(const PellandraMessage &record);

    // A record over these texts: the joined TimeValue in its first piece and
    // the other three empty, which digests alike since only their
    // concatenation counts. It points into this object.
    PellandraMessage record() const;

    // The field of `record`, whose texts these are, that a receiver would
    // not read back out of its envelope as these texts, given what the
    // reader made of that envelope (`readBack`); an absent field counts as
    // another text, and the TimeValue is compared joined. Nothing when all
    // six agree. A text that breaks the reader's pass can lose the fields
    // around it too, so the field named is the first that does not come back
    // even alone in an envelope of its own, else the first that differs.
    std::optional<EnvelopeField> fieldNotReadBack(const PellandraMessage &record,
                                                  const PellandraMessage &readBack) const;

  private:
    ReadBackTexts() = default;

    // The texts of one field: this object's and the one read back.
    const char *expected(EnvelopeField field) const;

    std::optional<EnvelopeField> firstDifferentField(const PellandraMessage &readBack) const;

    OwnedText from_, to_, instruction_, message_, timeValue_, hashValue_;
};

} // namespace pellandra
