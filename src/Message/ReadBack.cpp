/*
 * Works out what a receiver will see of a record's texts and finds the field that does not arrive
 * that way. ReadBackTexts::of makes unescaped copies of the texts, and record() lends them out as
 * a record again, for instance to be digested. The comparisons take a record read from an envelope
 * and hold it against those copies field by field, with the TimeValue pieces joined first. When
 * something differs, fieldNotReadBack sends each field through the reader alone to find the text
 * responsible.
 */
#include "Message/ReadBack.h"

#include "Message/Envelope.h"
#include "Message/Reader.h"
#include "Tool/Json.h"

#include <cstdio>
#include <cstring>

namespace pellandra {
namespace {

constexpr std::size_t largestBlock = 2147483647u;

// The four TimeValue pieces of a record joined, or nothing when one is absent
// or memory runs out.
OwnedText joinedTimeValue(const PellandraMessage &record) {
    const char *const pieces[] = {record.TimeValue1, record.TimeValue2, record.TimeValue3,
                                  record.TimeValue4};
    std::size_t total = 0;
    for (const char *piece : pieces) {
        if (piece == nullptr) {
            return nullptr;
        }
        total += std::strlen(piece);
    }
    // The added byte also keeps the request above zero when all four pieces are empty.
    if (total + 1 > largestBlock) {
        return nullptr;
    }
    OwnedText joined = safeAlloc(static_cast<std::uint32_t>(total + 1));
    if (!joined) {
        return nullptr;
    }
    char *cursor = joined.get();
    for (const char *piece : pieces) {
        const std::size_t length = std::strlen(piece);
        std::memcpy(cursor, piece, length);
        cursor += length;
    }
    return joined;
}

// Whether a text read back equals the expected one; an absent one never does.
bool sameText(const char *expected, const char *readBack) {
    // Two absent texts count as different too, so a copy that failed for lack of memory is never
    // taken for a match.
    return expected != nullptr && readBack != nullptr && std::strcmp(expected, readBack) == 0;
}

// The order in which the envelope writes its fields, and the order of checking: when several
// differ, the earliest here is reported.
constexpr EnvelopeField envelopeFields[] = {
    EnvelopeField::From,    EnvelopeField::To,        EnvelopeField::Instruction,
    EnvelopeField::Message, EnvelopeField::TimeValue, EnvelopeField::HashValue,
};

// The record's text of the field as a new text, the TimeValue pieces joined;
// nothing when it is absent or memory runs out.
OwnedText fieldText(const PellandraMessage &record, EnvelopeField field) {
    switch (field) {
    case EnvelopeField::From:
        return duplicateText(record.From);
    case EnvelopeField::To:
        return duplicateText(record.To);
    case EnvelopeField::Instruction:
        return duplicateText(record.Instruction);
    case EnvelopeField::Message:
        return duplicateText(record.Message);
    case EnvelopeField::TimeValue:
        return joinedTimeValue(record);
    case EnvelopeField::HashValue:
        // HashValue leaves the switch for the return below, so every path returns a text without a
        // default label.
        break;
    }
    return duplicateText(record.HashValue);
}

// An envelope of the one field, written as buildEnvelope writes each:
// {"Key":"text"}. Nothing for an absent text or when memory runs out.
OwnedText oneFieldEnvelope(EnvelopeField field, const char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    const char *key = envelopeFieldKey(field);
    // The 8 is seven characters of punctuation and the terminator. Key "To" with text "bob" makes
    // 12 characters, and the size is 2 + 3 + 8 = 13.
    const std::size_t size = std::strlen(key) + std::strlen(text) + 8;
    if (size > largestBlock) {
        return nullptr;
    }
    OwnedText envelope = safeAlloc(static_cast<std::uint32_t>(size));
    if (envelope) {
        std::snprintf(envelope.get(), size, "{\"%s\":\"%s\"}", key, text);
    }
    return envelope;
}

} // namespace

const char *envelopeFieldKey(EnvelopeField field) {
    switch (field) {
    case EnvelopeField::From:
        return "From";
    case EnvelopeField::To:
        return "To";
    case EnvelopeField::Instruction:
        return "Instruction";
    case EnvelopeField::Message:
        return "Message";
    case EnvelopeField::TimeValue:
        return "TimeValue";
    case EnvelopeField::HashValue:
        break;
    }
    return "HashValue";
}

std::optional<ReadBackTexts> ReadBackTexts::of(const PellandraMessage &record) {
    // HashValue may still be absent here, since writeHashValue calls this to work out that very
    // value.
    if (!digestTextsPresent(record)) {
        return std::nullopt;
    }
    ReadBackTexts texts;
    texts.from_ = unescapeQuotes(record.From);
    texts.to_ = unescapeQuotes(record.To);
    texts.instruction_ = unescapeQuotes(record.Instruction);
    texts.message_ = unescapeQuotes(record.Message);
    // Joined before unescaping, as the envelope holds the pieces joined. A backslash ending one
    // piece and a quote starting the next form a pair that unescaping the pieces one by one would
    // miss.
    const OwnedText joined = joinedTimeValue(record);
    texts.timeValue_ = unescapeQuotes(joined.get());
    if (!texts.from_ || !texts.to_ || !texts.instruction_ || !texts.message_ || !texts.timeValue_) {
        return std::nullopt;
    }
    // An absent HashValue stays absent in the copies and is no failure; only a present one that
    // cannot be copied is.
    if (record.HashValue != nullptr) {
        texts.hashValue_ = unescapeQuotes(record.HashValue);
        if (!texts.hashValue_) {
            return std::nullopt;
        }
    }
    return texts;
}

PellandraMessage ReadBackTexts::record() const {
    // The pointers belong to this object, so the result must not outlive it. The whole TimeValue
    // goes into the first piece and the other three are empty, which leaves the digest unchanged
    // because it joins the pieces without separators.
    return PellandraMessage{
        from_.get(), to_.get(), instruction_.get(), message_.get(), timeValue_.get(), "",
        "",          "",        hashValue_.get()};
}

const char *ReadBackTexts::expected(EnvelopeField field) const {
    switch (field) {
    case EnvelopeField::From:
        return from_.get();
    case EnvelopeField::To:
        return to_.get();
    case EnvelopeField::Instruction:
        return instruction_.get();
    case EnvelopeField::Message:
        return message_.get();
    case EnvelopeField::TimeValue:
        return timeValue_.get();
    case EnvelopeField::HashValue:
        break;
    }
    return hashValue_.get();
}

std::optional<EnvelopeField>
ReadBackTexts::firstDifferentField(const PellandraMessage &readBack) const {
    // fieldText joins the TimeValue pieces, so it does not matter how the reader split them. If
    // the copies hold no HashValue, sameText cannot match that field, and it is reported when no
    // earlier one differs.
    for (const EnvelopeField field : envelopeFields) {
        const OwnedText text = fieldText(readBack, field);
        if (!sameText(expected(field), text.get())) {
            return field;
        }
    }
    return std::nullopt;
}

std::optional<EnvelopeField>
ReadBackTexts::fieldNotReadBack(const PellandraMessage &record,
                                const PellandraMessage &readBack) const {
    // The values stand unescaped in the envelope, so the first field to differ need not be the one
    // whose text caused it. This result is kept as the fallback for the search below.
    const std::optional<EnvelopeField> different = firstDifferentField(readBack);
    if (!different) {
        return std::nullopt;
    }
    for (const EnvelopeField field : envelopeFields) {
        // The text goes in as sent but is compared with its unescaped copy, so record must be the
        // one these copies were made from.
        const OwnedText sent = fieldText(record, field);
        const OwnedText alone = oneFieldEnvelope(field, sent.get());
        const MessageRecord back = readEnvelope(alone.get());
        // A field that cannot be tried alone, for lack of memory or because the reader returns no
        // record, is passed over rather than blamed.
        if (!alone || !back) {
            continue;
        }
        const OwnedText text = fieldText(*back, field);
        if (!sameText(expected(field), text.get())) {
            return field;
        }
    }
    // Each field that could be tried came through alone, so the difference shows only in the whole
    // envelope and its first differing field is the answer.
    return different;
}

} // namespace pellandra
