// A message record that a host helper fills and stamps: its texts, the time
// value in its four pieces and the digest text.
#pragma once

#include "PellandraIPC.h"

#include <string>

struct Stamped {
    std::string from, to, instruction, message;
    std::string timeValue;
    char hash[PELLANDRA_HASH_VALUE_LENGTH + 1] = {};
    std::string pieces[4];
    PellandraMessage record{};

    // Cuts the time value into its pieces of up to 3, 4, 4 and 5 characters
    // and points the record at the texts.
    void split() {
        pieces[0] = timeValue.substr(0, 3);
        pieces[1] = timeValue.size() > 3 ? timeValue.substr(3, 4) : "";
        pieces[2] = timeValue.size() > 7 ? timeValue.substr(7, 4) : "";
        pieces[3] = timeValue.size() > 11 ? timeValue.substr(11) : "";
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
};
