// The secret check subcommand and the advice on an unusable secret, the same
// on every system: the library's own verdict on the secret it would use.
#include "Commands.h"

#include "Message/Secret.h"
#include "platform/platform.h"

#include <PellandraIPC.h>

#include <optional>
#include <string>

namespace pellandra::command {

int secretFileResult() {
    // Read as the library reads it when it signs, by the same rules, but in
    // this process's own copy of them, which starts no log.
    const std::optional<std::string> path = envelopeSecretPath();
    if (!path) {
        return secretProblemResult(SecretProblem::NoLocation);
    }
    EnvelopeSecret secret;
    return secretProblemResult(loadEnvelopeSecret(*path, secret));
}

std::string secretProblemLine(int result) {
    const std::optional<std::string> located = envelopeSecretPath();
    if (!located) {
        return "no secret file: set " + secretPlaceVariables();
    }
    const std::string &path = *located;
    const std::string word = platform::commandLineWord(path);
    switch (result) {
    case PELLANDRA_RESULT_SECRET_MISSING:
        return "the secret file " + path +
               " does not exist; make one with 'pellandra secret "
               "generate " +
               word + "'";
    case PELLANDRA_RESULT_SECRET_NOT_REGULAR:
        return "the secret file " + path +
               " is not a regular file (a symbolic link, a "
               "directory, a device...); remove it, then run 'pellandra secret generate " +
               word + "'";
    case PELLANDRA_RESULT_SECRET_WRONG_OWNER:
        return "the secret file " + path +
               " belongs to another user; remove it, then run "
               "'pellandra secret generate " +
               word + "'";
    case PELLANDRA_RESULT_SECRET_OPEN_TO_OTHERS:
        return "the secret file " + path + " " + platform::openToOthersWords() + "; run '" +
               platform::ownerOnlyCommandLine(word) + "'";
    case PELLANDRA_RESULT_SECRET_UNREADABLE:
        return "the secret file " + path + " cannot be read; let its owner read it with '" +
               platform::ownerOnlyCommandLine(word) + "'";
    case PELLANDRA_RESULT_SECRET_MALFORMED:
        return "the secret file " + path +
               " is badly formed (it must hold 142 hexadecimal "
               "digits, no zero byte among the 71 bytes, and be at most 4096 bytes); replace "
               "it with 'pellandra secret generate --force " +
               word +
               "' and give the new "
               "file to every host that shares it";
    default:
        return std::string(PellandraMessage_GetResultText(result)) + " (secret file " + path + ")";
    }
}

int runSecretCheck(const SecretRequest &request) {
    // The library reads the file that the variable names, the same for every host.
    if (request.path && !platform::setEnvironmentVariable(envelopeSecretVariable, *request.path)) {
        sayError(std::string("cannot name the secret file: the system refused to set ") +
                 envelopeSecretVariable);
        return exitFailure;
    }
    const int result = secretFileResult();
    if (result != PELLANDRA_RESULT_SUCCESS) {
        sayError(secretProblemLine(result));
        return exitFailure;
    }
    const std::optional<std::string> path = envelopeSecretPath();
    sayOut("the secret file " + path.value_or("(unknown)") + " is usable");
    return exitSuccess;
}

} // namespace pellandra::command
