// The helpers that let a sending host stamp its record with the same clock and
// secret as the receiver, without a secret or SHA-512 code of its own.
#include "PellandraIPC.h"

#include "Message/Digest.h"
#include "Message/Envelope.h"
#include "Message/Secret.h"
#include "Tool/LogStartup.h"

#include <cstdio>
#include <cstring>

namespace pellandra {
namespace {

unsigned writeTimeValue(char *buffer, unsigned size) {
    // The start-up first, as in the exported functions, so that what the
    // helpers find reaches the log.
    initLog();
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    char text[32] = {};
    const int length =
        std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(getTimeValue()));
    if (length <= 0 || static_cast<unsigned>(length) >= size) {
        buffer[0] = '\0';
        return 0;
    }
    std::memcpy(buffer, text, static_cast<std::size_t>(length) + 1);
    return static_cast<unsigned>(length);
}

int writeHashValue(const PellandraMessage *record, char *buffer, unsigned size) {
    initLog();
    if (buffer == nullptr) {
        return 0;
    }
    if (size > 0) {
        buffer[0] = '\0';
    }
    if (record == nullptr || size < digestTextLength + 1) {
        return 0;
    }
    const EnvelopeSecret *secret = envelopeSecret();
    if (secret == nullptr) {
        return 0;
    }
    const OwnedText digest = computeEnvelopeDigest(*record, *secret);
    if (!digest) {
        return 0;
    }
    std::memcpy(buffer, digest.get(), digestTextLength + 1);
    return 1;
}

} // namespace
} // namespace pellandra

extern "C" PELLANDRA_IPC_API unsigned PellandraMessage_GetTimeValue(char *buffer, unsigned size) {
    try {
        return pellandra::writeTimeValue(buffer, size);
    } catch (...) {
        return 0;
    }
}

extern "C" PELLANDRA_IPC_API int PellandraMessage_ComputeHashValue(const PellandraMessage *record,
                                                                   char *buffer, unsigned size) {
    try {
        return pellandra::writeHashValue(record, buffer, size);
    } catch (...) {
        return 0;
    }
}
