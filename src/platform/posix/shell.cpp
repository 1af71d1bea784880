// Command lines for the user of a POSIX shell.
#include "platform/platform.h"

namespace pellandra::platform {

std::string commandLineWord(std::string_view text) {
    constexpr std::string_view plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       "0123456789/._-+=:,@";
    if (text.find_first_not_of(plain) == std::string_view::npos) {
        return std::string(text);
    }
    // Inside single quotes only a single quote is special: it closes the
    // quotes, stands escaped and opens them again.
    std::string quoted = "'";
    for (const char character : text) {
        quoted += character == '\'' ? std::string("'\\''") : std::string(1, character);
    }
    return quoted + "'";
}

std::string ownerOnlyCommandLine(std::string_view fileWord) {
    return "chmod 600 " + std::string(fileWord);
}

std::string environmentVariableWord(std::string_view name) {
    return "$" + std::string(name);
}

std::vector<std::string> userConfigDirectoryWords() {
    return {environmentVariableWord("XDG_CONFIG_HOME"), "~/.config"};
}

std::string systemConfigurationDirectoryWords() {
    return environmentVariableWord("WINDIR") + " (else /etc)";
}

std::string ownerOnlyFileWords() {
    return "mode 0600";
}

std::string openToOthersWords() {
    return "grants permissions to group or others";
}

} // namespace pellandra::platform
