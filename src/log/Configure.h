// Configuration of the log writer from the configuration file.
#pragma once

#include "log/Writer.h"

#include <cstdint>

namespace pellandra {

// Result of configureLog when the writer was configured before.
inline constexpr int logAlreadyConfigured = -1;

// Fills the writer state once per process from the keys "Log File" and
// "Log Level" of `section` in the file at `path` (UTF-8). A path without any
// separator names a file in the system directory. Returns logAlreadyConfigured
// when the writer was configured before (nothing changes), otherwise the
// result of reading "Log Level" (0, 101, 102 or 103, see IniReader.h).
int configureLog(const char *section, const char *path);

// The keys the configuration reads.
inline constexpr const char *logFileKey = "Log File";
inline constexpr const char *logLevelKey = "Log Level";

// What the configuration file at `path` says, as configureLog reads it,
// without configuring anything (a path without a separator names a file in
// the system directory): the "Log File" read and the log file it
// gives (the default one when the key cannot be read), the "Log Level" read
// and the level. Allocates nothing of its own.
inline constexpr int logLevelFieldSize = 16;
struct LogConfiguration {
    int fileResult = 0;                     // readIniString's result for "Log File"
    char fileText[logFileNameSize] = {};    // the "Log File" value, when fileResult is 0
    char fileName[logFileNameSize] = {};    // the log file, date inserted
    int levelResult = 0;                    // readIniString's result for "Log Level"
    char levelText[logLevelFieldSize] = {}; // the "Log Level" value, when levelResult is 0
    std::int32_t level = 0;                 // 0 unless levelResult is 0
};
LogConfiguration readLogConfiguration(const char *section, const char *path);

// A "Log Level" text as a decimal number: leading white space skipped, an
// optional sign, then digits up to the first other byte; no digits give 0.
std::int32_t parseLogLevel(const char *text);

} // namespace pellandra
