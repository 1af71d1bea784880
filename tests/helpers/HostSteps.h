// What the host helpers that link the library do alike: one line of output
// per outcome, and a send as a host should make it.
#pragma once

#include "PellandraIPC.h"
#include "support/StampedRecord.h"

#include <cstdio>
#include <string>

namespace pellandra::test {

inline void printLine(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Sends as a host should: an envelope that the sender refuses as stale is
// stamped again and sent again. The result code of the last attempt.
inline int stampAndSend(const std::string &channel, const std::string &instruction,
                        const std::string &message, unsigned char &result) {
    while (true) {
        StampedRecord stamped;
        stamped.to = channel;
        stamped.instruction = instruction;
        stamped.message = message;
        if (!stamped.stamp()) {
            result = 0;
            return PellandraMessage_GetLastResult();
        }
        result = PellandraMessage_SendMessage(&stamped.record);
        const int code = PellandraMessage_GetLastResult();
        if (code != PELLANDRA_RESULT_ENVELOPE_STALE) {
            return code;
        }
    }
}

} // namespace pellandra::test
