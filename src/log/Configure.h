// Configuration of the log writer from the configuration file.
#pragma once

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

// A "Log Level" text as a decimal number: leading white space skipped, an
// optional sign, then digits up to the first other byte; no digits give 0.
std::int32_t parseLogLevel(const char *text);

} // namespace pellandra
