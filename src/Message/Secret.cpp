/*
 * Finds, reads and decodes the secret file, and keeps the result for the life of the process. The
 * first call of envelopeSecret() or envelopeSecretProblem() builds one static ProcessSecret, which
 * asks for the path, loads the file and logs a warning if that fails; later calls only read the
 * stored outcome. Loading goes through platform::readPrivateFile and then decodeEnvelopeSecret,
 * and both kinds of failure come out as a SecretProblem. Buffers that held secret text or bytes
 * are wiped on success and failure alike.
 */
#include "Message/Secret.h"

#include "Tool/Characters.h"

#include "PellandraIPC.h"
#include "Tool/Log.h"
#include "platform/platform.h"

#include <mbedtls/platform_util.h>

#include <cstdio>

namespace pellandra {

namespace {

// Unreadable leaves the switch for the shared return, so a value outside the enumeration also
// counts as unreadable and cannot pass as None.
SecretProblem problemOf(platform::PrivateFileError error) {
    switch (error) {
    case platform::PrivateFileError::None:
        return SecretProblem::None;
    case platform::PrivateFileError::Missing:
        return SecretProblem::Missing;
    case platform::PrivateFileError::NotRegular:
        return SecretProblem::NotRegular;
    case platform::PrivateFileError::WrongOwner:
        return SecretProblem::WrongOwner;
    case platform::PrivateFileError::OpenToOthers:
        return SecretProblem::OpenToOthers;
    case platform::PrivateFileError::TooLarge:
        return SecretProblem::TooLarge;
    case platform::PrivateFileError::Unreadable:
        break;
    }
    return SecretProblem::Unreadable;
}

// Wipes the whole of a string's storage, not only its current length.
void wipeString(std::string &text) noexcept {
    // Growing to the capacity does not reallocate, so the wipe below reaches bytes left beyond the
    // current length and nothing here can throw.
    text.resize(text.capacity());
    wipeMemory(text.data(), text.size());
    text.clear();
}

// The secret of the process, with the reason when there is none.
class ProcessSecret {
  public:
    // Must not let an exception out, since it is noexcept: anything thrown while the path is
    // worked out or the file is loaded becomes Unreadable. The members then stay as they are until
    // the process ends, so a failed load is not tried again.
    ProcessSecret() noexcept {
        char reason[textBufferSize] = {};
        try {
            const std::optional<std::string> path = envelopeSecretPath();
            problem_ = path ? loadEnvelopeSecret(*path, secret_) : SecretProblem::NoLocation;
            if (path) {
                std::snprintf(reason, sizeof reason, "%s (%s)", describeSecretProblem(problem_),
                              path->c_str());
            }
        } catch (...) {
            problem_ = SecretProblem::Unreadable;
        }
        if (problem_ == SecretProblem::None) {
            return;
        }
        // Still empty when there was no path or an exception came first; the description then
        // stands without a path in brackets.
        if (reason[0] == '\0') {
            std::snprintf(reason, sizeof reason, "%s", describeSecretProblem(problem_));
        }
        logWarning("Envelope secret unavailable: ", reason);
    }

    // Hands out the secret only after a full success, so callers get null instead of a block of
    // zeros.
    const EnvelopeSecret *get() const {
        return problem_ == SecretProblem::None ? &secret_ : nullptr;
    }

    SecretProblem problem() const { return problem_; }

  private:
    EnvelopeSecret secret_;
    SecretProblem problem_ = SecretProblem::NoLocation;
};

} // namespace

void wipeMemory(void *block, std::size_t size) noexcept {
    if (block != nullptr && size > 0) {
        mbedtls_platform_zeroize(block, size);
    }
}

EnvelopeSecret::~EnvelopeSecret() {
    wipe();
}

void EnvelopeSecret::wipe() noexcept {
    wipeMemory(bytes_.data(), bytes_.size());
}

// Several problems share a result: no location counts as a missing file, and the three faults of
// the content (too large, not hexadecimal, zero byte) leave the switch for the malformed result.
int secretProblemResult(SecretProblem problem) {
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

const char *describeSecretProblem(SecretProblem problem) {
    switch (problem) {
    case SecretProblem::None:
        return "usable";
    case SecretProblem::NoLocation:
        return "no secret file: PELLANDRA_SECRET_FILE is not set and there is no configuration "
               "or home directory";
    case SecretProblem::Missing:
        return "the secret file does not exist";
    case SecretProblem::NotRegular:
        return "the secret file is not a regular file";
    case SecretProblem::WrongOwner:
        return "the secret file is not owned by the effective user";
    case SecretProblem::OpenToOthers:
        return "the secret file grants permissions to group or others";
    case SecretProblem::Unreadable:
        return "the secret file cannot be read";
    case SecretProblem::TooLarge:
        return "the secret file is larger than 4096 bytes";
    case SecretProblem::NotHexadecimal:
        return "the secret file does not hold exactly 142 hexadecimal digits";
    case SecretProblem::ZeroByte:
        return "the secret holds a zero byte";
    }
    return "unknown";
}

SecretProblem decodeEnvelopeSecret(std::string_view text, EnvelopeSecret &secret) {
    secret.wipe();
    while (!text.empty() && isAsciiSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isAsciiSpace(text.back())) {
        text.remove_suffix(1);
    }
    // The exact length is what keeps the indexing below in range: with 142 digits the last round,
    // index 70, reads characters 140 and 141.
    if (text.size() != envelopeSecretDigits) {
        return SecretProblem::NotHexadecimal;
    }
    bool hasZeroByte = false;
    for (std::size_t index = 0; index < envelopeSecretSize; ++index) {
        const int high = hexDigitValue(text[2 * index]);
        const int low = hexDigitValue(text[2 * index + 1]);
        if (high < 0 || low < 0) {
            // Earlier rounds have already stored bytes, so a bad digit must wipe them to leave no
            // partial secret.
            secret.wipe();
            return SecretProblem::NotHexadecimal;
        }
        // Two digits make one byte, the high one first: "7f" gives 7 * 16 + 15 = 127.
        secret.bytes_[index] = static_cast<char>(high * 16 + low);
        hasZeroByte = hasZeroByte || secret.bytes_[index] == '\0';
    }
    // Tested after the loop, so a text with both a zero byte and a bad digit is reported as
    // NotHexadecimal.
    if (hasZeroByte) {
        secret.wipe();
        return SecretProblem::ZeroByte;
    }
    return SecretProblem::None;
}

SecretProblem loadEnvelopeSecret(const std::string &path, EnvelopeSecret &secret) {
    // Needed besides the wipe in decodeEnvelopeSecret, which is not reached when the file cannot
    // be read; an older secret would otherwise survive the failure.
    secret.wipe();
    std::string content;
    SecretProblem problem;
    try {
        problem = problemOf(platform::readPrivateFile(path, envelopeSecretFileLimit, content));
        if (problem == SecretProblem::None) {
            problem = decodeEnvelopeSecret(content, secret);
        }
    } catch (...) {
        problem = SecretProblem::Unreadable;
    }
    // Stands after the try block so that the file's text is wiped on every way out, the caught
    // exception included.
    wipeString(content);
    return problem;
}

namespace {

const ProcessSecret &processSecret() {
    // Initialised once, by the first caller, while any others wait for it.
    static const ProcessSecret secret;
    return secret;
}

} // namespace

const EnvelopeSecret *envelopeSecret() {
    return processSecret().get();
}

SecretProblem envelopeSecretProblem() {
    return processSecret().problem();
}

} // namespace pellandra
