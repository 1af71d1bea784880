/*
 * Turns the text of a received envelope into a heap-allocated record and frees such a record
 * again. Each field is looked up by its key, and release() passes the found block to the record,
 * which owns it until the deleter of MessageRecord calls freeMessageRecord. TimeValue alone is cut
 * into pieces on the way.
 */
#include "Message/Reader.h"

#include "Tool/Json.h"
#include "Tool/Text.h"

#include <cstring>
#include <new>
#include <string_view>

namespace pellandra {

void freeMessageRecord(PellandraMessage *record) noexcept {
    if (record == nullptr) {
        return;
    }
    // The record's members are read-only for hosts; a record made here owns
    // the blocks they point to.
    for (const char **text :
         {&record->From, &record->To, &record->Instruction, &record->Message, &record->HashValue,
          &record->TimeValue1, &record->TimeValue2, &record->TimeValue3, &record->TimeValue4}) {
        OwnedText owned(const_cast<char *>(*text));
        *text = nullptr;
    }
    delete record;
}

MessageRecord readEnvelope(const char *envelope) {
    // The empty braces start every text pointer at null, so a record returned early can still go
    // through freeMessageRecord.
    MessageRecord record(new (std::nothrow) PellandraMessage{});
    if (!record || envelope == nullptr) {
        return record;
    }
    record->From = getJsonValue(envelope, "From").release();
    record->To = getJsonValue(envelope, "To").release();
    record->Instruction = getJsonValue(envelope, "Instruction").release();
    record->Message = getJsonValue(envelope, "Message").release();

    const OwnedText timeValue = getJsonValue(envelope, "TimeValue");
    std::string_view rest = timeValue ? std::string_view(timeValue.get()) : std::string_view();
    rest = rest.substr(0, timeValueLengthLimit);
    const char **pieces[4] = {&record->TimeValue1, &record->TimeValue2, &record->TimeValue3,
                              &record->TimeValue4};
    for (std::size_t index = 0; index < 4; ++index) {
        const std::string_view piece = rest.substr(0, timeValuePieceLengths[index]);
        // Advances by the size really taken, as a short text ends early: "12345" gives "123" and
        // "45", then two empty pieces.
        rest.remove_prefix(piece.size());
        // The extra byte is the terminator; memcpy does not write it, so the block must arrive
        // zeroed.
        OwnedText block = safeAlloc(static_cast<std::uint32_t>(piece.size() + 1));
        if (block && !piece.empty()) {
            std::memcpy(block.get(), piece.data(), piece.size());
        }
        *pieces[index] = block.release();
    }

    record->HashValue = getJsonValue(envelope, "HashValue").release();
    return record;
}

} // namespace pellandra
