/*
 * Builds log lines and hands them to the writer while the atomic switch is on; while it is off,
 * lines are dropped. The tagged entry points meet in writeTaggedLine, which puts module tag, line
 * tag and message into an allocated prefix. The channel helpers first fill the thread's own
 * buffers and pass these on as message and data. The module tag is a plain array without a lock,
 * so it has to be set before the switch publishes it. A failed allocation leads to a fault report
 * that logs through the same path.
 */
#include "Tool/Log.h"

#include "log/Writer.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace pellandra {

namespace {

std::atomic<bool> logEnabled{false};
constexpr std::size_t logModuleTagSize = 64;
char logModuleTag[logModuleTagSize] = {};

// The thread's two line buffers, filled by the line helpers.
thread_local char logHeadBuffer[textBufferSize] = {};
thread_local char logDataBuffer[textBufferSize] = {};

constexpr const char *normalTag = "[Normal]";
constexpr const char *errorTag = "[Error]";
constexpr const char *warningTag = "[Warning]";
constexpr const char *initErrorMessage = "Init log error code: ";
constexpr int frontEndLevel = 5;

// Set while a fault report runs on this thread: a report whose own line cannot
// get memory is dropped instead of reporting again, so exhausted memory never
// makes the front end loop.
thread_local bool reportingFault = false;

// Only the outermost scope on a thread clears the flag: active_ takes the flag's old state before
// the constructor body sets it, so a nested scope is inactive and leaves the flag to the outer
// one.
class FaultReportScope {
  public:
    FaultReportScope() : active_(!reportingFault) { reportingFault = true; }
    ~FaultReportScope() {
        if (active_) {
            reportingFault = false;
        }
    }
    bool active() const { return active_; }

  private:
    bool active_;
};

void writeTaggedLine(const char *tag, const char *message, const char *data) {
    if (!logEnabled.load(std::memory_order_acquire)) {
        return;
    }
    if (message == nullptr) {
        message = "";
    }
    if (data == nullptr) {
        data = "";
    }
    // Two brackets, a space and the terminator need four of the five extra bytes.
    const std::size_t length =
        std::strlen(message) + std::strlen(tag) + std::strlen(logModuleTag) + 5;
    // A length beyond 31 bits never reaches the narrowing cast; it takes the same path as a failed
    // allocation.
    OwnedText prefix =
        length > 0x7FFFFFFFu ? nullptr : safeAlloc(static_cast<std::uint32_t>(length));
    if (!prefix) {
        reportAllocationFailure();
        return;
    }
    std::snprintf(prefix.get(), length, "[%s]%s %s", logModuleTag, tag, message);
    // The texts go in as arguments, so a percent sign in them is not read as a format.
    writeLogLine(frontEndLevel, "%s%s", prefix.get(), data);
}

// The message part with one text, cut at the buffer's end.
void formatHead(const char *head, const char *text) {
    std::snprintf(logHeadBuffer, textBufferSize, head, text);
}

// [Warning] with the current head buffer as message and the number in decimal.
void logWarningNumber(std::int32_t number) {
    char text[32] = {};
    std::snprintf(text, sizeof text, "%d", number);
    writeTaggedLine(warningTag, logHeadBuffer, text);
}

} // namespace

bool logIsEnabled() {
    return logEnabled.load(std::memory_order_acquire);
}

void switchLog(bool enabled) {
    logEnabled.store(enabled, std::memory_order_release);
}

const char *logModuleTagText() {
    return logModuleTag;
}

void setLogModuleTag(std::string_view tag) {
    copyBounded(logModuleTag, logModuleTagSize, tag);
}

void logNormal(const char *message, const char *data) {
    writeTaggedLine(normalTag, message, data);
}
void logError(const char *message, const char *data) {
    writeTaggedLine(errorTag, message, data);
}
void logWarning(const char *message, const char *data) {
    writeTaggedLine(warningTag, message, data);
}

void logNormalWide(const char *message, const WideText *data) {
    if (!logEnabled.load(std::memory_order_acquire)) {
        return;
    }
    // Converted only once the switch is known to be on; a conversion that yields nothing still
    // gives a line, with empty data.
    OwnedText converted = wideToUtf8(data);
    writeTaggedLine(normalTag, message, converted ? converted.get() : "");
}

void logInitErrorCode(std::int32_t code) {
    if (!logEnabled.load(std::memory_order_acquire)) {
        return;
    }
    char number[64] = {};
    std::snprintf(number, sizeof number, "%d", code);
    writeTaggedLine(normalTag, initErrorMessage, number);
}

void logChannelLine(LineOperation line, const char *channel, const char *head, const char *data) {
    logChannelLine(line, channel, head, std::string_view(data != nullptr ? data : ""));
}

void logChannelLine(LineOperation line, const char *channel, const char *head,
                    std::string_view data) {
    if (!logEnabled.load(std::memory_order_acquire)) {
        return;
    }
    formatHead(head, channel);
    // The data ends at its first zero byte; without one, find gives npos and substr keeps the
    // whole text.
    copyBounded(logDataBuffer, textBufferSize, data.substr(0, data.find('\0')));
    line(logHeadBuffer, logDataBuffer);
}

void logChannelNumber(const char *channel, const char *head, std::int32_t number) {
    if (!logEnabled.load(std::memory_order_acquire)) {
        return;
    }
    formatHead(head, channel);
    logWarningNumber(number);
}

void logCutLine(LineOperation line, const char *message, std::string_view data) {
    if (!logEnabled.load(std::memory_order_acquire)) {
        return;
    }
    copyBounded(logDataBuffer, textBufferSize, data.substr(0, data.find('\0')));
    line(message, logDataBuffer);
}

// Keeps the position after the last slash or backslash seen: src/Tool/Log.cpp gives Log.cpp, a
// path without either comes back whole, and one that ends in a separator gives an empty text. The
// result points into the caller's path, not to a copy.
const char *sourceBaseName(const char *path) {
    if (path == nullptr) {
        return "";
    }
    const char *base = path;
    for (const char *cursor = path; *cursor != '\0'; ++cursor) {
        if (*cursor == '/' || *cursor == '\\') {
            base = cursor + 1;
        }
    }
    return base;
}

void reportAllocationFailure(std::source_location where) {
    if (!logEnabled.load(std::memory_order_acquire)) {
        return;
    }
    // When the report's own logError cannot allocate, writeTaggedLine calls back into this
    // function, which finds the scope inactive and returns, so the recursion ends after one step.
    FaultReportScope scope;
    if (!scope.active()) {
        return;
    }
    logError("", "Memory allocate fail");
    char text[textBufferSize] = {};
    std::snprintf(text, sizeof text, "Safe at %d lines in %s", static_cast<int>(where.line()),
                  sourceBaseName(where.file_name()));
    logError("[Safe Line] ", text);
}

void reportNullParameter(const char *parameterName, std::source_location where) {
    if (!logEnabled.load(std::memory_order_acquire)) {
        return;
    }
    char text[textBufferSize] = {};
    std::snprintf(text, sizeof text, "Parameter %s is null at %s %d",
                  parameterName != nullptr ? parameterName : "", sourceBaseName(where.file_name()),
                  static_cast<int>(where.line()));
    logWarning("", text);
}

} // namespace pellandra
