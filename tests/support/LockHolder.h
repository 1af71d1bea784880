// A lock_holder helper process, which takes locks and mutexes step by step as
// its arguments say, and the lines it has written so far.
#pragma once

#include "support/TestSupport.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace pellandra::test {

class LockHolder {
  public:
    explicit LockHolder(const std::vector<std::string> &steps)
        : process_(helperPath("lock_holder"), steps) {}

    // Whether the process writes the line before the time-out runs out.
    bool says(const std::string &line,
              std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return eventually([&] { return has(line); }, timeout);
    }

    // The first line that starts with the prefix, once there is one.
    std::optional<std::string>
    lineStartingWith(const std::string &prefix,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::optional<std::string> found;
        eventually(
            [&] {
                for (const auto &line : splitLines(process_.standardOutput())) {
                    if (line.starts_with(prefix)) {
                        found = line;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }

    void kill() {
        process_.kill(SIGKILL);
        process_.wait();
    }
    ChildProcess &process() { return process_; }
    std::string output() const { return process_.standardOutput(); }

  private:
    bool has(const std::string &line) const {
        const auto lines = splitLines(process_.standardOutput());
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    ChildProcess process_;
};

} // namespace pellandra::test
