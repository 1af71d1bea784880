/*
 * Prepares what a host process is started with and reads back what it logged. The log functions
 * build on one another: countLogged searches the result of logLines, which trims what rawLogLines
 * reads. Nothing is cached, so every call reads the files anew and can be repeated while a host is
 * still writing.
 */
#include "support/HostFiles.h"

#include "support/TestSupport.h"

#include <algorithm>
#include <random>
#include <system_error>

namespace pellandra::test {

std::string randomSecretHex() {
    std::random_device device;
    std::string hex;
    const char digits[] = "0123456789abcdef";
    for (int index = 0; index < 71; ++index) {
        int byte = 0;
        // A zero byte is drawn again, so every byte lies between 1 and 255. A byte of 0x0a still
        // gives two digits, "0a", which keeps the length fixed.
        while (byte == 0) {
            byte = static_cast<int>(device() & 0xFF);
        }
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex + "\n";
}

void writeLogConfiguration(const std::filesystem::path &windowsDirectory,
                           const std::filesystem::path &logDirectory) {
    writeFile(windowsDirectory / "ZOVPellandra.ini",
              "[ZOVPellandra]\r\nLog File=" + (logDirectory / "ipc.log").string() +
                  "\r\nLog Level=5\r\n");
}

std::vector<std::string> rawLogLines(const std::filesystem::path &logDirectory) {
    std::vector<std::string> lines;
    std::error_code error;
    // Errors go into the error code instead of being thrown, so a missing directory simply gives
    // no lines. Files come in the iterator's order, which is unspecified.
    for (std::filesystem::directory_iterator entry(logDirectory, error), end;
         !error && entry != end; entry.increment(error)) {
        if (entry->path().filename().string().rfind("ipc_", 0) != 0) {
            continue;
        }
        const std::string content = readFile(entry->path());
        std::size_t begin = 0;
        while (begin < content.size()) {
            const std::size_t lineFeed = content.find('\n', begin);
            // The line feed stays with its line, and a last line without one is kept too: "a\nb"
            // gives "a\n" and "b".
            const std::size_t end = lineFeed == std::string::npos ? content.size() : lineFeed + 1;
            lines.push_back(content.substr(begin, end - begin));
            begin = end;
        }
    }
    return lines;
}

std::vector<std::string> logLines(const std::filesystem::path &logDirectory) {
    std::vector<std::string> lines;
    for (std::string line : rawLogLines(logDirectory)) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        // Whatever stands before the tag is cut off, and a line without the tag is left out.
        const auto start = line.find("[PellandraIPC]");
        if (start != std::string::npos) {
            lines.push_back(line.substr(start));
        }
    }
    return lines;
}

std::size_t countLogged(const std::filesystem::path &logDirectory, const std::string &text) {
    const auto lines = logLines(logDirectory);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string &line) {
            return line.find(text) != std::string::npos;
        }));
}

} // namespace pellandra::test
