// The log front end: tagged lines, fault reports and the process-wide log
// state that the start-up fills.
//
// A caller formats the message part of a line into logHeadBuffer and the data
// part into logDataBuffer (with formatHead / formatData, which cut at the
// buffer's end) and calls a line operation at once. The buffers are one pair per
// thread, so threads that log at the same moment never mix their texts.
#pragma once

#include "Tool/Text.h"

#include <atomic>
#include <cstdint>
#include <source_location>

namespace pellandra {

// Whether lines are written. Set once by initLog, after the writer state and
// the module tag are complete (release), read with acquire.
extern std::atomic<bool> logEnabled;

// "PellandraIPC" once the start-up ran; opens every line inside brackets.
inline constexpr std::size_t logModuleTagSize = 64;
extern char logModuleTag[logModuleTagSize];

extern thread_local char logHeadBuffer[textBufferSize];
extern thread_local char logDataBuffer[textBufferSize];

// Formats into logHeadBuffer / logDataBuffer, cut at 511 bytes. Return the buffer.
const char *formatHead(const char *format, ...) __attribute__((format(printf, 1, 2)));
const char *formatData(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Lines of the tags [Normal], [Error] and [Warning]; an absent part counts as
// empty. Every line goes to the writer with level 5.
void logNormal(const char *message, const char *data);
void logError(const char *message, const char *data);
void logWarning(const char *message, const char *data);
// A [Normal] line whose data part is a wide text, converted to UTF-8.
void logNormalWide(const char *message, const WideText *data);
// [Normal] "Init log error code: " and the code in decimal.
void logInitErrorCode(std::int32_t code);
// [Warning] with the current logHeadBuffer as message and the number in decimal.
void logWarningNumber(std::int32_t number);

// The [Error] lines "Memory allocate fail" and "[Safe Line] Safe at N lines in F"
// for the statement that calls it.
void reportAllocationFailure(std::source_location where = std::source_location::current());

// The [Warning] line "Parameter NAME is null at F N" for the calling statement.
void reportNullParameter(const char *parameterName,
                         std::source_location where = std::source_location::current());

// The base name of a source path, as the fault reports print it.
const char *sourceBaseName(const char *path);

} // namespace pellandra
