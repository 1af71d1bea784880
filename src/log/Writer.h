// The log writer: the one place where diagnostic text reaches a file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pellandra {

// The writer's state, filled once by configureLog: the file the lines go to,
// the highest level written, whether a configuration ran, and the tick count
// the elapsed milliseconds of a line count from.
inline constexpr std::size_t logFileNameSize = 256;
struct LogWriterSettings {
    char fileName[logFileNameSize] = {};
    std::int32_t level = 0;
    bool configured = false;
    std::uint32_t startTick = 0;
};

// A copy of the writer's state.
LogWriterSettings logWriterSettings();
// Replaces the writer's state; the file name is cut at the field's last byte.
// Not for a moment when other threads write lines: the start-up applies it
// before the log is switched on.
void applyLogWriterSettings(const LogWriterSettings &settings);

// Appends one line: time stamp, elapsed milliseconds, level name, "[pid-tid] ",
// the formatted text and CR LF. Returns 0 when written, -2 when the level is
// above the configured level (nothing done), -3 when the file cannot be opened.
int writeLogLine(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The six-character name of a level, blank-padded on the right: "FATAL ",
// "ERROR ", "WARN  ", "INFO  ", "DEBUG ", and "NONE  " for every other value.
const char *logLevelName(int level);

// Writes "YYYY-MM-DD hh:mm:ss (ms)" of the local time and the milliseconds since
// configuration into the buffer, cut at its end (33 bytes hold every stamp of
// a four-digit year). Leaves the buffer as it was when the local time cannot
// be determined.
void getTimeStamp(char *buffer, std::size_t size);

// Writes the local date as eight digits "YYYYMMDD" into the buffer, cut at its
// end. Leaves the buffer as it was when the local time cannot be determined.
inline constexpr std::size_t dateTextSize = 9;
void getDateText(char *buffer, std::size_t size);

// The longest tail, from the last full stop on, that keeps its place after the date.
inline constexpr std::size_t fileNameTailLimit = 200;

// Inserts "_" and the date text into a file name held in a buffer of `size`
// bytes: before the last full stop of the whole name, keeping at most 200
// characters from that full stop on, or at the end when there is no full stop.
// The result is cut at the buffer's end.
void insertDateIntoFileName(char *fileName, std::size_t size, const char *dateText);

} // namespace pellandra
