/*
 * Gives the tests their file helpers, channel names, captured child output, waits and time
 * readings. The output methods read the child's files anew on each call, so they can serve as
 * conditions for the polling waits. Those waits run the condition on the calling thread and report
 * a time-out as false, whereas a failed writeFile throws.
 */
#include "support/TestSupport.h"

#include "PellandraIPC.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pellandra::test {

TemporaryDirectory::~TemporaryDirectory() {
    // Errors are dropped because an exception leaving a destructor would end the process; a
    // directory that cannot be removed stays behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::filesystem::path &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // A failed open leaves the stream in a failed state too, so this one check covers both the
    // opening and the insertion.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

const std::string &channelTagOfProcess() {
    // Made on the first call and kept, so all channels of one process share the tag, while the
    // process id and the random word keep parallel runs apart.
    static const std::string tag = [] {
        std::random_device source;
        // Eight digits and the closing zero: a draw of 0x2a gives "0000002a".
        char word[9] = {};
        std::snprintf(word, sizeof word, "%08x",
                      std::uniform_int_distribution<unsigned>(0, 0xFFFFFFFFu)(source));
        return std::to_string(currentProcessId()) + "-" + word;
    }();
    return tag;
}

std::string uniqueChannel(const std::string &name) {
    return name + "-" + channelTagOfProcess();
}

std::vector<std::string> namesIn(const std::filesystem::path &directory) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // The iterator's order is unspecified; sorting lets tests compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
}

// A file that cannot be opened reads as empty text, just like an empty one.
std::string readFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    // A line feed ends a line and does not open another: "a\nb\n" gives "a" and "b", while "a\n\n"
    // gives "a" and an empty line. A carriage return stays in the line.
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            lines.push_back(text.substr(begin));
            break;
        }
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

namespace {
// What a child wrote through its C runtime; on Windows the runtime's text
// mode ends lines with CR LF, which is taken back to LF here.
std::string outputText(const std::filesystem::path &path) {
    std::string text = readFile(path);
#ifdef _WIN32
    std::string lines;
    for (std::size_t index = 0; index < text.size(); ++index) {
        // Only a carriage return directly before a line feed is dropped, so "\r\r\n" becomes
        // "\r\n".
        if (!(text[index] == '\r' && index + 1 < text.size() && text[index + 1] == '\n')) {
            lines.push_back(text[index]);
        }
    }
    text = std::move(lines);
#endif
    return text;
}
} // namespace

std::string ChildProcess::standardOutput() const {
    return outputText(outputs_ / "stdout");
}
std::string ChildProcess::standardError() const {
    return outputText(outputs_ / "stderr");
}

bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // time-out, and once more after the last sleep.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool whileProgressing(const std::function<bool()> &condition,
                      const std::function<std::size_t()> &progress,
                      std::chrono::milliseconds stall) {
    std::size_t last = progress();
    auto lastMove = std::chrono::steady_clock::now();
    while (!condition()) {
        const std::size_t now = progress();
        // Any change counts, even a decrease, and restarts the stall period. There is no overall
        // limit: the wait lasts as long as the value keeps changing.
        if (now != last) {
            last = now;
            lastMove = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastMove >= stall) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::int64_t currentTimeValue() {
    char text[32] = {};
    if (PellandraMessage_GetTimeValue(text, sizeof text) == 0) {
        return 0;
    }
    return static_cast<std::int64_t>(std::strtoull(text, nullptr, 16));
}

bool timeValueHeld(std::int64_t before, std::int64_t window) {
    const std::int64_t now = currentTimeValue();
    // With before 100 and window 5, the values 100 to 105 hold; 106 is too late, and 99 means the
    // time went backwards.
    return now >= before && now - before <= window;
}

} // namespace pellandra::test
