// The command line and the standard streams of a POSIX process: words and
// texts are bytes, handed over as they are.
#include "platform/platform.h"

#include <cstdio>

namespace pellandra::platform {

std::optional<std::vector<std::string>> commandLineArguments(int argc, char **argv,
                                                             std::string &problem) {
    problem.clear();
    std::vector<std::string> words;
    for (int index = 0; index < argc && argv[index] != nullptr; ++index) {
        words.emplace_back(argv[index]);
    }
    return words;
}

bool writeStandardText(StandardStream stream, std::string_view utf8) {
    std::FILE *file = stream == StandardStream::Output ? stdout : stderr;
    const bool written = std::fwrite(utf8.data(), 1, utf8.size(), file) == utf8.size();
    return std::fflush(file) == 0 && written;
}

} // namespace pellandra::platform
