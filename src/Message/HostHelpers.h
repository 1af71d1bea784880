// The helpers that let a sending host stamp its record with the same clock and
// secret as the receiver, without a secret or SHA-512 code of its own.
#pragma once

#include "PellandraIPC.h"

namespace pellandra {

// What a helper wrote: its length (0 when nothing), and the PELLANDRA_RESULT_
// constant that tells why it ended.
struct Written {
    unsigned length = 0;
    int result = PELLANDRA_RESULT_SUCCESS;
};

// The current time value as lower-case hexadecimal text with its terminator.
Written writeTimeValue(char *buffer, unsigned size);

// The record's 128-character HashValue and a terminator, made over its texts
// as a receiver reads them back (each backslash-quote pair one quote).
Written writeHashValue(const PellandraMessage *record, char *buffer, unsigned size);

} // namespace pellandra
