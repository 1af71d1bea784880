// The secret generate subcommand: a new envelope secret, written so that only
// its owner can open it, in the place where the library looks for it.
#include "Commands.h"
#include "SecretText.h"

#include "Message/Secret.h"
#include "platform/platform.h"

#include <cstdint>
#include <cstdio>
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
    case platform::PrivateFileWriteError::None:
    case platform::PrivateFileWriteError::NoDirectory:
    case platform::PrivateFileWriteError::Unwritable:
        break;
    }
    return why;
}

} // namespace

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

int runSecretGenerate(const SecretRequest &request) {
    const std::optional<std::string> path = request.path ? request.path : envelopeSecretPath();
    if (!path) {
        std::fprintf(stderr, "pellandra: no place for the secret: set %s, or name a PATH\n",
                     secretPlaceVariables().c_str());
        return exitFailure;
    }
    if (path->empty() || !std::filesystem::path(*path).has_filename()) {
        std::fprintf(stderr, "pellandra: '%s' does not name a file\n", path->c_str());
        return exitFailure;
    }

    WipedBuffer<secretSize> secret;
    if (!generateSecret(secret.bytes)) {
        std::fprintf(stderr, "pellandra: the system's random source failed\n");
        return exitFailure;
    }
    WipedBuffer<secretTextSize> text;
    encodeSecretText(secret, text);

    std::string why;
    const platform::PrivateFileWriteError written = platform::writePrivateFile(
        *path,
        std::string_view(reinterpret_cast<const char *>(text.bytes.data()), text.bytes.size()),
        request.force, why);
    if (written == platform::PrivateFileWriteError::NoDirectory) {
        std::fprintf(stderr, "pellandra: %s\n", why.c_str());
        return exitFailure;
    }
    if (written != platform::PrivateFileWriteError::None) {
        std::fprintf(stderr, "pellandra: cannot write the secret to %s: %s\n", path->c_str(),
                     writeProblem(written, why).c_str());
        return exitFailure;
    }
    std::printf("%s\n", path->c_str());
    return exitSuccess;
}

} // namespace pellandra::command
