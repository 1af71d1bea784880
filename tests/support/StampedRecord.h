// A message record that owns its texts, stamped as a sending host does with
// the library's host helpers: the current time value and the HashValue.
#pragma once

#include "PellandraIPC.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace pellandra::test {

struct StampedRecord {
    std::string from = "app", to, instruction, message;
    std::string timeValue; // hexadecimal
    std::string pieces[4];
    char hash[PELLANDRA_HASH_VALUE_LENGTH + 1] = {};
    PellandraMessage record{};

    // Splits the time value into the 3, 4, 4 and 5 characters that a receiver
    // reads back and points the record at the texts.
    void pointRecord() {
        const std::size_t sizes[4] = {3, 4, 4, 5};
        std::size_t offset = 0;
        for (int index = 0; index < 4; ++index) {
            pieces[index] = offset < timeValue.size() ? timeValue.substr(offset, sizes[index]) : "";
            offset += sizes[index];
        }
        record.From = from.data();
        record.To = to.data();
        record.Instruction = instruction.data();
        record.Message = message.data();
        record.TimeValue1 = pieces[0].data();
        record.TimeValue2 = pieces[1].data();
        record.TimeValue3 = pieces[2].data();
        record.TimeValue4 = pieces[3].data();
        record.HashValue = hash;
    }

    // Points the record at the texts and computes its HashValue.
    bool seal() {
        pointRecord();
        return PellandraMessage_ComputeHashValue(&record, hash, sizeof hash) == 1;
    }

    // Takes the current time value, moved by `offsetSeconds`, and seals.
    bool stamp(long long offsetSeconds = 0) {
        char text[32] = {};
        if (PellandraMessage_GetTimeValue(text, sizeof text) == 0) {
            return false;
        }
        std::snprintf(
            text, sizeof text, "%llx",
            static_cast<unsigned long long>(std::strtoll(text, nullptr, 16) + offsetSeconds));
        timeValue = text;
        return seal();
    }
};

} // namespace pellandra::test
