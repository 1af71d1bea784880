// The helpers that let a sending host stamp its record with the same clock and
// secret as the receiver, without a secret or SHA-512 code of its own. Each
// leaves the reason it ended as the calling thread's last result.
#include "PellandraIPC.h"

#include "Message/Digest.h"
#include "Message/Envelope.h"
#include "Message/Secret.h"
#include "PellandraIPC/Boundary.h"
#include "PellandraIPC/LastResult.h"
#include "Tool/LogStartup.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace pellandra {
namespace {

int resultOf(SecretProblem problem) {
    switch (problem) {
    case SecretProblem::None:
        return PELLANDRA_RESULT_SUCCESS;
    case SecretProblem::NoLocation:
    case SecretProblem::Missing:
        return PELLANDRA_RESULT_SECRET_MISSING;
    case SecretProblem::NotRegular:
        return PELLANDRA_RESULT_SECRET_NOT_REGULAR;
    case SecretProblem::WrongOwner:
        return PELLANDRA_RESULT_SECRET_WRONG_OWNER;
    case SecretProblem::OpenToOthers:
        return PELLANDRA_RESULT_SECRET_OPEN_TO_OTHERS;
    case SecretProblem::Unreadable:
        return PELLANDRA_RESULT_SECRET_UNREADABLE;
    case SecretProblem::TooLarge:
    case SecretProblem::NotHexadecimal:
    case SecretProblem::ZeroByte:
        break;
    }
    return PELLANDRA_RESULT_SECRET_MALFORMED;
}

unsigned writeTimeValue(char *buffer, unsigned size) {
    // The start-up first, as in the exported functions, so that what the
    // helpers find reaches the log.
    initLog();
    if (buffer == nullptr || size == 0) {
        setLastResult(PELLANDRA_RESULT_BUFFER_TOO_SMALL);
        return 0;
    }
    char text[32] = {};
    const int length =
        std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(getTimeValue()));
    if (length <= 0) {
        buffer[0] = '\0';
        setLastResult(PELLANDRA_RESULT_INTERNAL_ERROR);
        return 0;
    }
    if (static_cast<unsigned>(length) >= size) {
        buffer[0] = '\0';
        setLastResult(PELLANDRA_RESULT_BUFFER_TOO_SMALL);
        return 0;
    }
    std::memcpy(buffer, text, static_cast<std::size_t>(length) + 1);
    setLastResult(PELLANDRA_RESULT_SUCCESS);
    return static_cast<unsigned>(length);
}

// The reason a HashValue cannot be written, checked before any work is done.
int hashValueProblem(const PellandraMessage *record, const char *buffer, unsigned size) {
    if (record == nullptr) {
        return PELLANDRA_RESULT_NO_RECORD;
    }
    if (!digestTextsPresent(*record)) {
        return PELLANDRA_RESULT_TEXT_ABSENT;
    }
    if (buffer == nullptr || size < digestTextLength + 1) {
        return PELLANDRA_RESULT_BUFFER_TOO_SMALL;
    }
    return resultOf(envelopeSecretProblem());
}

int writeHashValue(const PellandraMessage *record, char *buffer, unsigned size) {
    initLog();
    if (buffer != nullptr && size > 0) {
        buffer[0] = '\0';
    }
    const int problem = hashValueProblem(record, buffer, size);
    if (problem != PELLANDRA_RESULT_SUCCESS) {
        setLastResult(problem);
        return 0;
    }
    const EnvelopeSecret *secret = envelopeSecret();
    if (secret == nullptr) {
        setLastResult(PELLANDRA_RESULT_INTERNAL_ERROR);
        return 0;
    }
    // With every text present and a secret at hand, only memory can run out.
    const OwnedText digest = computeEnvelopeDigest(*record, *secret);
    if (!digest) {
        setLastResult(PELLANDRA_RESULT_OUT_OF_MEMORY);
        return 0;
    }
    std::memcpy(buffer, digest.get(), digestTextLength + 1);
    setLastResult(PELLANDRA_RESULT_SUCCESS);
    return 1;
}

} // namespace
} // namespace pellandra

// As in the exported messaging functions, a cancellation of the thread takes
// effect once the call is complete and its result recorded, not inside the
// log's start-up or the reading of the secret.

extern "C" PELLANDRA_IPC_API unsigned PELLANDRA_IPC_CALL
PellandraMessage_GetTimeValue(char *buffer, unsigned size) {
    return pellandra::withCancellationHeldOff<unsigned>([&] {
        int failure = PELLANDRA_RESULT_SUCCESS;
        const unsigned written = pellandra::atBoundary(
            [&] { return pellandra::writeTimeValue(buffer, size); }, 0u, failure);
        if (failure != PELLANDRA_RESULT_SUCCESS) {
            pellandra::setLastResult(failure);
        }
        return written;
    });
}

extern "C" PELLANDRA_IPC_API int PELLANDRA_IPC_CALL
PellandraMessage_ComputeHashValue(const PellandraMessage *record, char *buffer, unsigned size) {
    return pellandra::withCancellationHeldOff<int>([&] {
        int failure = PELLANDRA_RESULT_SUCCESS;
        const int written = pellandra::atBoundary(
            [&] { return pellandra::writeHashValue(record, buffer, size); }, 0, failure);
        if (failure != PELLANDRA_RESULT_SUCCESS) {
            pellandra::setLastResult(failure);
        }
        return written;
    });
}
