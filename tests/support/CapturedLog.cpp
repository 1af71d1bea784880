/*
 * Captures the log output of the running process in a file and cuts it into lines that tests can
 * compare. Construction redirects the log, each call of lines() reads the whole file anew through
 * taggedLines, and destruction switches the log off. The switch and the writer settings belong to
 * no object, so captures that overlap would disturb each other.
 */
#include "support/CapturedLog.h"

#include "Tool/Log.h"
#include "Tool/LogStartup.h"
#include "Tool/Text.h"
#include "helpers/LogSwitchedOn.h"
#include "log/Writer.h"
#include "platform/platform.h"

#include <string_view>
#include <system_error>

namespace pellandra::test {

namespace {
constexpr std::string_view moduleTag = "[PellandraIPC]";
}

std::vector<std::string> taggedLines(const std::string &logText, ModuleTag tag) {
    std::vector<std::string> lines;
    for (std::string line : splitLines(logText)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::size_t start = line.find(moduleTag);
        if (start == std::string::npos) {
            lines.push_back(line);
        } else {
            lines.push_back(line.substr(tag == ModuleTag::Cut ? start + moduleTag.size() : start));
        }
    }
    return lines;
}

CapturedLog::CapturedLog(ModuleTag tag) : tag_(tag), file_(directory_ / "captured.log") {
    switchLogOnInto(file_.string().c_str());
}

CapturedLog::~CapturedLog() {
    switchLog(false);
    // The current settings are read first so that only the level changes.
    LogWriterSettings settings = logWriterSettings();
    settings.level = 0;
    applyLogWriterSettings(settings);
}

std::vector<std::string> CapturedLog::lines() const {
    return taggedLines(readFile(file_), tag_);
}

std::vector<std::string> CapturedLog::takeLines() {
    std::vector<std::string> written = lines();
    std::error_code ignored;
    // The error code overload does not throw when no file has been written yet.
    std::filesystem::remove(file_, ignored);
    return written;
}

} // namespace pellandra::test
