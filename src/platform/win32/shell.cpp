// Command lines for the user of the Windows command prompt.
#include "platform/platform.h"

namespace pellandra::platform {

std::string commandLineWord(std::string_view text) {
    // A word with none of these characters goes out bare: `a.txt` stays as it is, while `my
    // file.txt` gains quotes.
    if (text.find_first_of(" \t\"&|<>^") == std::string_view::npos) {
        return std::string(text);
    }
    return "\"" + std::string(text) + "\"";
}

std::string ownerOnlyCommandLine(std::string_view fileWord) {
    // `/inheritance:r` drops the inherited entries and `/grant:r` replaces the user's earlier
    // grants with full access; the prompt fills in the user name. The file word goes in as given,
    // so quoting is up to the caller.
    return "icacls " + std::string(fileWord) + " /inheritance:r /grant:r %USERNAME%:F";
}

std::string environmentVariableWord(std::string_view name) {
    return "%" + std::string(name) + "%";
}

std::vector<std::string> userConfigDirectoryWords() {
    return {environmentVariableWord("APPDATA")};
}

std::string systemConfigurationDirectoryWords() {
    return "the Windows directory";
}

std::string ownerOnlyFileWords() {
    return "an access list that lets its owner alone in";
}

std::string openToOthersWords() {
    return "lets other users in (its access list grants more than its owner, SYSTEM and "
           "Administrators)";
}

} // namespace pellandra::platform
