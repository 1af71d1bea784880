// Where the secret file is: the one answer for the library, which reads the
// file, and for the pellandra command, which writes and checks it.
#include "Message/Secret.h"

#include "platform/platform.h"

namespace pellandra {

std::optional<std::string> envelopeSecretPath() {
    std::optional<std::string> named = platform::environmentVariable(envelopeSecretVariable);
    if (named && !named->empty()) {
        return named;
    }
    std::optional<std::string> directory = platform::userConfigDirectory();
    if (!directory || directory->empty()) {
        return std::nullopt;
    }
    const char separator = platform::pathSeparator();
    if (directory->back() != separator) {
        directory->push_back(separator);
    }
    directory->append(envelopeSecretFolder).append(1, separator).append(envelopeSecretFileName);
    return directory;
}

} // namespace pellandra
