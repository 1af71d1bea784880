// Command lines for the user of the Windows command prompt.
#include "platform/platform.h"

namespace pellandra::platform {

std::string commandLineWord(std::string_view text) {
    if (text.find_first_of(" \t\"&|<>^") == std::string_view::npos) {
        return std::string(text);
    }
    return "\"" + std::string(text) + "\"";
}

std::string ownerOnlyCommandLine(std::string_view fileWord) {
    return "icacls " + std::string(fileWord) + " /inheritance:r /grant:r %USERNAME%:F";
}

} // namespace pellandra::platform
