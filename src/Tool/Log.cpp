#include "Tool/Log.h"

#include "log/Writer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace pellandra {

std::atomic<bool> logEnabled{false};
char logModuleTag[logModuleTagSize] = {};
thread_local char logHeadBuffer[textBufferSize] = {};
thread_local char logDataBuffer[textBufferSize] = {};

namespace {

constexpr const char *normalTag = "[Normal]";
constexpr const char *errorTag = "[Error]";
constexpr const char *warningTag = "[Warning]";
constexpr const char *initErrorMessage = "Init log error code: ";
constexpr int frontEndLevel = 5;

// Set while a fault report runs on this thread: a report whose own line cannot
// get memory is dropped instead of reporting again, so exhausted memory never
// makes the front end loop.
thread_local bool reportingFault = false;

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
    const std::size_t length = std::strlen(message) + std::strlen(tag) +
                               std::strlen(logModuleTag) + 5;
    OwnedText prefix = length > 0x7FFFFFFFu ? nullptr : safeAlloc(static_cast<std::uint32_t>(length));
    if (!prefix) {
        reportAllocationFailure();
        return;
    }
    std::snprintf(prefix.get(), length, "[%s]%s %s", logModuleTag, tag, message);
    writeLogLine(frontEndLevel, "%s%s", prefix.get(), data);
}

const char *formatInto(char *buffer, const char *format, va_list arguments) {
    std::vsnprintf(buffer, textBufferSize, format, arguments);
    return buffer;
}

} // namespace

const char *formatHead(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const char *result = formatInto(logHeadBuffer, format, arguments);
    va_end(arguments);
    return result;
}

const char *formatData(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const char *result = formatInto(logDataBuffer, format, arguments);
    va_end(arguments);
    return result;
}

void logNormal(const char *message, const char *data) { writeTaggedLine(normalTag, message, data); }
void logError(const char *message, const char *data) { writeTaggedLine(errorTag, message, data); }
void logWarning(const char *message, const char *data) {
    writeTaggedLine(warningTag, message, data);
}

void logNormalWide(const char *message, const WideText *data) {
    if (!logEnabled.load(std::memory_order_acquire)) {
        return;
    }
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

void logWarningNumber(std::int32_t number) {
    if (!logEnabled.load(std::memory_order_acquire)) {
        return;
    }
    char text[32] = {};
    std::snprintf(text, sizeof text, "%d", number);
    writeTaggedLine(warningTag, logHeadBuffer, text);
}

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
