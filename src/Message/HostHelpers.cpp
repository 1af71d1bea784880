#include "Message/HostHelpers.h"

#include "Message/Digest.h"
#include "Message/Envelope.h"
#include "Message/ReadBack.h"
#include "Message/Secret.h"
#include "Tool/LogStartup.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

namespace pellandra {

Written writeTimeValue(char *buffer, unsigned size) {
    // The start-up first, as in the messaging calls, so that what the helpers
    // find reaches the log.
    initLog();
    if (buffer == nullptr || size == 0) {
        return {0, PELLANDRA_RESULT_BUFFER_TOO_SMALL};
    }
    char text[32] = {};
    const int length =
        std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(getTimeValue()));
    if (length <= 0) {
        buffer[0] = '\0';
        return {0, PELLANDRA_RESULT_INTERNAL_ERROR};
    }
    if (static_cast<unsigned>(length) >= size) {
        buffer[0] = '\0';
        return {0, PELLANDRA_RESULT_BUFFER_TOO_SMALL};
    }
    std::memcpy(buffer, text, static_cast<std::size_t>(length) + 1);
    return {static_cast<unsigned>(length), PELLANDRA_RESULT_SUCCESS};
}

namespace {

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
    return secretProblemResult(envelopeSecretProblem());
}

} // namespace

Written writeHashValue(const PellandraMessage *record, char *buffer, unsigned size) {
    initLog();
    if (buffer != nullptr && size > 0) {
        buffer[0] = '\0';
    }
    const int problem = hashValueProblem(record, buffer, size);
    if (problem != PELLANDRA_RESULT_SUCCESS) {
        return {0, problem};
    }
    const EnvelopeSecret *secret = envelopeSecret();
    if (secret == nullptr) {
        return {0, PELLANDRA_RESULT_INTERNAL_ERROR};
    }
    // The receiver digests the texts it reads back, so the texts are signed
    // as they will arrive: each backslash-quote pair one quote. With every
    // text present and a secret at hand, only memory can run out.
    const std::optional<ReadBackTexts> arriving = ReadBackTexts::of(*record);
    if (!arriving) {
        return {0, PELLANDRA_RESULT_OUT_OF_MEMORY};
    }
    const OwnedText digest = computeEnvelopeDigest(arriving->record(), *secret);
    if (!digest) {
        return {0, PELLANDRA_RESULT_OUT_OF_MEMORY};
    }
    std::memcpy(buffer, digest.get(), digestTextLength + 1);
    return {static_cast<unsigned>(digestTextLength), PELLANDRA_RESULT_SUCCESS};
}

} // namespace pellandra
