// The pellandra command run as a separate program, the way people and
// scripts run it, and what it prints.
#pragma once

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellandra::test {

inline const std::filesystem::path toolPath{PELLANDRA_TOOL_PATH};

struct ToolOutcome {
    int status = -1;
    std::string output;
    std::string error;
};

inline ToolOutcome runTool(const std::vector<std::string> &arguments,
                           const ChildProcess::Options &options) {
    ChildProcess child(toolPath, arguments, options);
    std::optional<int> status = child.wait(std::chrono::seconds(60));
    EXPECT_TRUE(status.has_value()) << "pellandra did not end";
    return {status.value_or(-1), child.standardOutput(), child.standardError()};
}

// The environment of a command that keeps to the folder: its secret file
// there (PELLANDRA_SECRET_FILE), and the folder as the system directory
// (WINDIR), where a configuration file of the log is looked for.
inline ChildProcess::Options commandEnvironment(const std::filesystem::path &folder) {
    ChildProcess::Options result;
    result.environment["PELLANDRA_SECRET_FILE"] = (folder / "secret").string();
    result.environment["WINDIR"] = folder.string();
    return result;
}

// The text without the carriage returns that a system's text mode puts
// before each line feed.
inline std::string withoutCarriageReturns(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// `pellandra secret generate` with the words that follow it; its output as
// the lines that it printed.
inline ToolOutcome generateSecret(const std::vector<std::string> &words,
                                  const ChildProcess::Options &options = {}) {
    std::vector<std::string> arguments{"secret", "generate"};
    arguments.insert(arguments.end(), words.begin(), words.end());
    ToolOutcome outcome = runTool(arguments, options);
    outcome.output = withoutCarriageReturns(outcome.output);
    return outcome;
}

// A secret file as the command writes it: 142 lower-case hex digits and a line
// feed, standing for 71 bytes of which none is zero.
inline void expectSecretText(const std::string &text) {
    ASSERT_EQ(text.size(), 143u);
    EXPECT_EQ(text.back(), '\n');
    for (std::size_t index = 0; index + 1 < text.size(); ++index) {
        const char digit = text[index];
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(digit)) ||
                    (digit >= 'a' && digit <= 'f'))
            << "character " << index << " of " << text;
    }
    for (std::size_t index = 0; index < 142; index += 2) {
        EXPECT_NE(text.substr(index, 2), "00") << "byte " << index / 2 << " is zero";
    }
}

} // namespace pellandra::test
