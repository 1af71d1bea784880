// The log writer: the one place where diagnostic text reaches a file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pellandra {

// Writer state, filled once by configureLog.
inline constexpr std::size_t logFileNameSize = 256;
extern char logFileName[logFileNameSize];
extern std::int32_t logLevel;
extern bool logConfigured;
extern std::uint32_t logStartTick;

// Appends one line: time stamp, elapsed milliseconds, level name, "[pid-tid] ",
// the formatted text and CR LF. Returns 0 when written, -2 when the level is
// above logLevel (nothing done), -3 when the file cannot be opened.
int writeLogLine(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

} // namespace pellandra
