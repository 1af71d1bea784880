/*
 * Builds diagnostic lines and appends them to the log file named in the state below.
 * applyLogWriterSettings fills that state; writeLogLine tests the level against it, and
 * writeFormattedLine then joins stamp, level name, ids and text into one string. The date
 * functions serve the configuration, which uses them to form the file name. No lock guards the
 * state, so it has to be set before other threads write.
 */
#include "log/Writer.h"

#include "Tool/Text.h"
#include "platform/platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace pellandra {

namespace {

char logFileName[logFileNameSize] = {};
// Until settings are applied, 0 refuses the levels 1 to 5. writeLogLine looks at this value alone,
// not at logConfigured.
std::int32_t logLevel = 0;
bool logConfigured = false;
std::uint32_t logStartTick = 0;

constexpr int lineWritten = 0;
constexpr int lineRefused = -2;
constexpr int fileUnavailable = -3;

// The buffer the time stamp is taken into; larger than any stamp.
constexpr std::size_t stampBufferSize = 40;

// Measures first, then formats into a string of that size. A null format, a formatting error and
// an empty result all give an empty text, and the line is still written without it.
std::string formatText(const char *format, va_list arguments) {
    if (format == nullptr) {
        return {};
    }
    va_list measure;
    // The measuring pass uses up its argument list, so it works on a copy and leaves the caller's
    // for the second pass.
    va_copy(measure, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0) {
        return {};
    }
    // For "%d" with 42 the length is 2: vsnprintf needs 3 bytes with its terminator, and the
    // resize below removes that again.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// The log file's lines end in CR LF, also those that a line feed inside the
// caller's text begins.
void appendWithLineEnds(std::string &line, std::string_view text) {
    for (const char character : text) {
        if (character == '\n') {
            line += "\r\n";
        } else {
            line += character;
        }
    }
}

} // namespace

LogWriterSettings logWriterSettings() {
    LogWriterSettings settings;
    std::memcpy(settings.fileName, logFileName, logFileNameSize);
    settings.level = logLevel;
    settings.configured = logConfigured;
    settings.startTick = logStartTick;
    return settings;
}

void applyLogWriterSettings(const LogWriterSettings &settings) {
    std::memcpy(logFileName, settings.fileName, logFileNameSize);
    // The copy takes all 256 bytes as they are; this byte guarantees an end for the code that
    // reads the name as a C string.
    logFileName[logFileNameSize - 1] = '\0';
    logLevel = settings.level;
    logConfigured = settings.configured;
    logStartTick = settings.startTick;
}

const char *logLevelName(int level) {
    switch (level) {
    case 1:
        return "FATAL ";
    case 2:
        return "ERROR ";
    case 3:
        return "WARN  ";
    case 4:
        return "INFO  ";
    case 5:
        return "DEBUG ";
    default:
        return "NONE  ";
    }
}

// The elapsed part stays right across a wrap of the tick count: a start of 4294967290 and a
// present count of 10 give 16.
void getTimeStamp(char *buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) {
        return;
    }
    const std::optional<platform::CalendarTime> now = platform::currentLocalTime();
    if (!now) {
        return;
    }
    // Unsigned arithmetic: the count wraps with the tick count after 49.7 days.
    const std::uint32_t elapsed = platform::tickCount() - logStartTick;
    std::snprintf(buffer, size, "%d-%02d-%02d %02d:%02d:%02d (%lu)", now->year, now->month,
                  now->day, now->hour, now->minute, now->second,
                  static_cast<unsigned long>(elapsed));
}

void getDateText(char *buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) {
        return;
    }
    const std::optional<platform::CalendarTime> now = platform::currentLocalTime();
    if (!now) {
        return;
    }
    std::snprintf(buffer, size, "%04d%02d%02d", now->year, now->month, now->day);
}

void insertDateIntoFileName(char *fileName, std::size_t size, const char *dateText) {
    if (fileName == nullptr || size == 0) {
        return;
    }
    // The searches below need a terminator inside the buffer. It also keeps the length under the
    // size, so at least one byte is left for the snprintf at the end of the name.
    fileName[size - 1] = '\0';
    const char *date = dateText != nullptr ? dateText : "";
    char *lastFullStop = std::strrchr(fileName, '.');
    if (lastFullStop == nullptr) {
        const std::size_t length = std::strlen(fileName);
        std::snprintf(fileName + length, size - length, "_%s", date);
        return;
    }
    char tail[logFileNameSize] = {};
    const std::string_view fromFullStop(lastFullStop);
    // The tail is saved first because the snprintf below writes over the place it comes from. With
    // "app.log" the offset is 3, and "_20250131" and ".log" follow "app".
    copyBounded(tail, sizeof tail, fromFullStop.substr(0, fileNameTailLimit));
    const auto offset = static_cast<std::size_t>(lastFullStop - fileName);
    std::snprintf(fileName + offset, size - offset, "_%s%s", date, tail);
}

namespace {

// Only std::bad_alloc is turned into a result; any other exception would end the program at
// noexcept. None can thus leave writeLogLine before its va_end.
int writeFormattedLine(int level, const char *format, va_list arguments) noexcept {
    try {
        // Starts empty, so without a local time the line simply begins with the blank.
        char stamp[stampBufferSize] = {};
        getTimeStamp(stamp, sizeof stamp);
        char ids[64] = {};
        std::snprintf(ids, sizeof ids, "[%d-%d] ", static_cast<int>(platform::processId()),
                      static_cast<int>(platform::threadId()));
        const std::string text = formatText(format, arguments);

        std::string line;
        // Blank, level name and final line end take 9 of the 16 extra bytes. The rest is room for
        // added carriage returns; beyond that the string grows by itself.
        line.reserve(std::strlen(stamp) + std::strlen(ids) + text.size() + 16);
        line += stamp;
        line += ' ';
        line += logLevelName(level);
        line += ids;
        appendWithLineEnds(line, text);
        line += "\r\n";
        // The whole line in one append: lines of other threads and processes
        // writing to the same file never cut into it.
        return platform::appendToFile(logFileName, line) ? lineWritten : fileUnavailable;
    } catch (const std::bad_alloc &) {
        // No memory for the line: it is lost like a line whose file is missing.
        return fileUnavailable;
    }
}

} // namespace

// Lower numbers are more severe: with a configured level of 3, a WARN line passes and an INFO line
// is refused.
int writeLogLine(int level, const char *format, ...) {
    // First, before any clock or file access: most lines are refused here.
    if (level > logLevel) {
        return lineRefused;
    }
    va_list arguments;
    va_start(arguments, format);
    const int result = writeFormattedLine(level, format, arguments);
    // formatText has already used up the list, so ending it is all that may still be done with it.
    va_end(arguments);
    return result;
}

} // namespace pellandra
