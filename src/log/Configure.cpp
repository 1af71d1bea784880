/*
 * Turns one section of a configuration file into the state of the log writer. configureLog asks
 * the writer whether it was configured before, has readLogConfiguration gather both values, and
 * applies the result in one call. The reading half leaves the writer's state alone, so it can run
 * by itself. Each key is a separate readIniString call that opens the file afresh.
 */
#include "log/Configure.h"

#include "Tool/Text.h"
#include "log/IniReader.h"
#include "log/Writer.h"
#include "platform/platform.h"

#include <cstdio>
#include <limits>

namespace pellandra {

namespace {

constexpr std::size_t configurationPathSize = 256;
// The log file when the configuration names none, in the system's directory
// for files that nothing places.
constexpr const char *defaultLogFileName = "DWLog.log";

} // namespace

std::int32_t parseLogLevel(const char *text) {
    if (text == nullptr) {
        return 0;
    }
    while (isIniSpace(*text)) {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    // Accumulated as a negative number, whose range is the larger one.
    constexpr std::int64_t lowest = std::numeric_limits<std::int32_t>::min();
    std::int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        // The digits of "25" give -2, then -25, negated to 25 at the end. Holding the value at the
        // lowest after every digit keeps the next multiplication inside 64 bits, however many
        // digits follow.
        value = value * 10 - (*text - '0');
        if (value < lowest) {
            value = lowest;
        }
    }
    if (!negative) {
        value = value == lowest ? std::numeric_limits<std::int32_t>::max() : -value;
    }
    return static_cast<std::int32_t>(value);
}

LogConfiguration readLogConfiguration(const char *section, const char *path) {
    if (path == nullptr) {
        path = "";
    }
    char configurationPath[configurationPathSize] = {};
    if (!platform::containsPathSeparator(path)) {
        const std::optional<std::string> systemDirectory =
            platform::systemConfigurationDirectoryNarrow();
        // snprintf returns the length it needed: a directory of 250 bytes, the separator and a
        // name of 5 make 256, which leaves no room for the terminator.
        const int length = std::snprintf(configurationPath, sizeof configurationPath, "%s%c%s",
                                         systemDirectory ? systemDirectory->c_str() : "",
                                         platform::pathSeparator(), path);
        // A path cut at the field's end could name another file: read none.
        path = (length >= 0 && static_cast<std::size_t>(length) < sizeof configurationPath)
                   ? configurationPath
                   : "";
    }

    LogConfiguration configuration;
    char *const fileName = configuration.fileName;
    configuration.fileResult =
        readIniString(section, logFileKey, fileName, static_cast<int>(logFileNameSize), path);
    if (configuration.fileResult == iniValueFound) {
        std::snprintf(configuration.fileText, sizeof configuration.fileText, "%s", fileName);
    } else {
        std::snprintf(fileName, logFileNameSize, "%s%s", platform::defaultFileDirectory(),
                      defaultLogFileName);
    }
    // Zeroed because getDateText leaves it alone without a local time; the name then gains only
    // the underscore. Otherwise DWLog.log becomes, say, DWLog_20250131.log.
    char dateText[dateTextSize] = {};
    getDateText(dateText, sizeof dateText);
    insertDateIntoFileName(fileName, logFileNameSize, dateText);

    // Pieces here hold 15 bytes; the key and its equals sign take 10, leaving 5 for the value with
    // any quotes.
    configuration.levelResult =
        readIniString(section, logLevelKey, configuration.levelText, logLevelFieldSize, path);
    if (configuration.levelResult == iniValueFound) {
        configuration.level = parseLogLevel(configuration.levelText);
    }
    return configuration;
}

// A failed read still configures the writer, with the default file or level 0, so a second call is
// turned away either way.
int configureLog(const char *section, const char *path) {
    if (logWriterSettings().configured) {
        return logAlreadyConfigured;
    }
    const LogConfiguration configuration = readLogConfiguration(section, path);
    LogWriterSettings settings;
    std::snprintf(settings.fileName, logFileNameSize, "%s", configuration.fileName);
    settings.level = configuration.level;
    settings.configured = true;
    settings.startTick = platform::tickCount();
    applyLogWriterSettings(settings);
    return configuration.levelResult;
}

} // namespace pellandra
