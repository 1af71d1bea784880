// Whole programs the driver starts and times itself, outside the roles: found
// on the PATH, started with their output thrown away, waited for at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pellandra::bench {

// The program on the PATH (or in /usr/bin), or nothing.
std::optional<std::filesystem::path> findProgram(const std::string &name);

struct CommandTime {
    std::int64_t wallNanoseconds = 0; // from the spawn to the reaped exit
    bool succeeded = false;           // started and exited with status 0
};

// Runs the program to its end with our environment plus `environment`, its
// standard streams on /dev/null.
CommandTime timeCommand(const std::filesystem::path &program,
                        const std::vector<std::string> &arguments,
                        const std::map<std::string, std::string> &environment);

} // namespace pellandra::bench
