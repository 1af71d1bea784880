// What a host process is given and what it leaves behind: its envelope
// secret, the log configuration in its Windows directory, and the lines of
// its log files read back.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace pellandra::test {

// 142 random hexadecimal digits whose 71 bytes hold no zero, and a line feed:
// the text of a secret file.
std::string randomSecretHex();

// Writes ZOVPellandra.ini into `windowsDirectory`: logging on at level 5 into
// LOGDIRECTORY/ipc_YYYYMMDD.log.
void writeLogConfiguration(const std::filesystem::path &windowsDirectory,
                           const std::filesystem::path &logDirectory);

// The physical lines of the log files in `logDirectory`, each with its CR LF
// if it has one.
std::vector<std::string> rawLogLines(const std::filesystem::path &logDirectory);

// The texts that reached the log files in `logDirectory`, from the module tag
// on, without CR LF.
std::vector<std::string> logLines(const std::filesystem::path &logDirectory);

// How many of those texts hold `text`.
std::size_t countLogged(const std::filesystem::path &logDirectory, const std::string &text);

} // namespace pellandra::test
