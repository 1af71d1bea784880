// The log front end: tagged lines, fault reports and the process-wide log
// state that the start-up fills.
//
// A line whose parts are made from the caller's texts goes through the line
// helpers below, which format the message part into the thread's head buffer
// and the data part into its data buffer, each cut at 511 bytes, and call a
// line operation at once. The buffers are one pair per thread, so threads that
// log at the same moment never mix their texts.
#pragma once

#include "Tool/Text.h"

#include <cstdint>
#include <source_location>
#include <string_view>

namespace pellandra {

// Whether lines are written. Switched on once by initLog, after the writer
// settings and the module tag are complete: switchLog publishes them (release)
// and logIsEnabled reads with acquire, so a thread that sees the log on sees both.
bool logIsEnabled();
void switchLog(bool enabled);

// "PellandraIPC" once the start-up ran; opens every line inside brackets.
// Empty before; a longer tag is cut at 63 bytes.
const char *logModuleTagText();
void setLogModuleTag(std::string_view tag);

// Lines of the tags [Normal], [Error] and [Warning]; an absent part counts as
// empty. Every line goes to the writer with level 5.
void logNormal(const char *message, const char *data);
void logError(const char *message, const char *data);
void logWarning(const char *message, const char *data);
// A [Normal] line whose data part is a wide text, converted to UTF-8.
void logNormalWide(const char *message, const WideText *data);
// [Normal] "Init log error code: " and the code in decimal.
void logInitErrorCode(std::int32_t code);

// One of the line operations above.
using LineOperation = void (*)(const char *message, const char *data);

// A line of a channel: `head`, a format with one %s, formatted with the
// channel name, then `data` (an absent one counts as empty).
void logChannelLine(LineOperation line, const char *channel, const char *head, const char *data);
void logChannelLine(LineOperation line, const char *channel, const char *head,
                    std::string_view data);

// A [Warning] line of a channel whose data part is the number in decimal.
void logChannelNumber(const char *channel, const char *head, std::int32_t number);

// A line whose data part is a text of any length, cut at 511 bytes.
void logCutLine(LineOperation line, const char *message, std::string_view data);

// The [Error] lines "Memory allocate fail" and "[Safe Line] Safe at N lines in F"
// for the statement that calls it.
void reportAllocationFailure(std::source_location where = std::source_location::current());

// The [Warning] line "Parameter NAME is null at F N" for the calling statement.
void reportNullParameter(const char *parameterName,
                         std::source_location where = std::source_location::current());

// The base name of a source path, as the fault reports print it.
const char *sourceBaseName(const char *path);

} // namespace pellandra
