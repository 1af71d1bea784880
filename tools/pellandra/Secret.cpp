// The secret generate subcommand: a new envelope secret, written so that only
// its owner can open it, in the place where the library looks for it.
#include "Commands.h"
#include "SecretText.h"

#include "Message/Secret.h"
#include "platform/platform.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellandra::command {

namespace {

bool fillRandom(std::span<unsigned char> bytes) {
    return platform::secureRandomBytes(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t *>(bytes.data()), bytes.size()));
}

// 71 random bytes, none of them zero: a zero byte is drawn again.
bool generateSecret(std::span<unsigned char, secretSize> secret) {
    if (!fillRandom(secret)) {
        return false;
    }
    // Only the zero byte itself is drawn again, so the other bytes keep their values and no fixed
    // substitute makes one value likelier. When a draw fails the buffer may be partly filled, and
    // the caller must drop it.
    for (unsigned char &byte : secret) {
        while (byte == 0) {
            if (!fillRandom(std::span<unsigned char>(&byte, 1))) {
                return false;
            }
        }
    }
    return true;
}

// Why the secret file could not be written, for the line that names it.
std::string writeProblem(platform::PrivateFileWriteError error, const std::string &why) {
    switch (error) {
    case platform::PrivateFileWriteError::Exists:
        return "the file exists already; use --force to replace it";
    case platform::PrivateFileWriteError::Link:
        return "it is a symbolic link, which is never written through; remove it or name "
               "another PATH";
    case platform::PrivateFileWriteError::NotRegular:
        return "it is not a regular file";
    case platform::PrivateFileWriteError::WrongOwner:
        return "it belongs to another user";
    // These have no wording of their own and fall through to the platform's text.
    // runSecretGenerate deals with None and NoDirectory before it calls here, so from there only
    // Unwritable arrives.
    case platform::PrivateFileWriteError::None:
    case platform::PrivateFileWriteError::NoDirectory:
    case platform::PrivateFileWriteError::Unwritable:
        break;
    }
    return why;
}

} // namespace

// Joins the names as a phrase: two give "A or B", three give "A, B or C". The list starts with
// envelopeSecretVariable, so it is never empty.
std::string secretPlaceVariables() {
    std::vector<const char *> names{envelopeSecretVariable};
    for (const char *name : platform::userConfigDirectoryVariables()) {
        names.push_back(name);
    }
    std::string phrase;
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (index > 0) {
            phrase += index + 1 == names.size() ? " or " : ", ";
        }
        phrase += names[index];
    }
    return phrase;
}

std::string secretGenerateHelp() {
    const std::string separator(1, platform::pathSeparator());
    // Starts with a separator because it is appended straight to each directory's words below.
    const std::string file = separator + envelopeSecretFolder + separator + envelopeSecretFileName;
    std::string help =
        "Write a new random secret (" + platform::ownerOnlyFileWords() +
        "). Without PATH: " + platform::environmentVariableWord(envelopeSecretVariable);
    const std::vector<std::string> directories = platform::userConfigDirectoryWords();
    for (std::size_t index = 0; index < directories.size(); ++index) {
        // Only the first directory starts a new line; later ones go on along it, in the order the
        // platform lists them.
        help += (index == 0 ? ", else\n" : ", else ") + directories[index] + file;
    }
    return help;
}

// Settles the path before any secret is drawn, so a bad path costs nothing. Every failure is told
// on standard error and returns exitFailure.
int runSecretGenerate(const SecretRequest &request) {
    // A PATH given by the user wins; the library's own place is looked up only without one.
    const std::optional<std::string> path = request.path ? request.path : envelopeSecretPath();
    if (!path) {
        sayError("no place for the secret: set " + secretPlaceVariables() + ", or name a PATH");
        return exitFailure;
    }
    // A path that ends in a separator, such as "keys/", has no file name and stops here, as does
    // an empty one.
    if (path->empty() || !std::filesystem::path(*path).has_filename()) {
        sayError("'" + *path + "' does not name a file");
        return exitFailure;
    }

    WipedBuffer<secretSize> secret;
    if (!generateSecret(secret.bytes)) {
        sayError("the system's random source failed");
        return exitFailure;
    }
    WipedBuffer<secretTextSize> text;
    encodeSecretText(secret, text);

    std::string why;
    // The view spans all of text.bytes and makes no further copy of the secret. Whether a file
    // already exists is not asked beforehand but learned from this call's result, with
    // request.force passed along.
    const platform::PrivateFileWriteError written = platform::writePrivateFile(
        *path,
        std::string_view(reinterpret_cast<const char *>(text.bytes.data()), text.bytes.size()),
        request.force, why);
    // Here why is printed alone, so it has to read as a whole message; for Unwritable it only
    // follows the colon after the path.
    if (written == platform::PrivateFileWriteError::NoDirectory) {
        sayError(why);
        return exitFailure;
    }
    if (written != platform::PrivateFileWriteError::None) {
        sayError("cannot write the secret to " + *path + ": " + writeProblem(written, why));
        return exitFailure;
    }
    // Written without sayOut, whose "pellandra: " prefix would keep a script from taking the line
    // as the path. It appears only once the write has succeeded.
    platform::writeStandardText(platform::StandardStream::Output, *path + "\n");
    return exitSuccess;
}

} // namespace pellandra::command
