#include "Tool/LogStartup.h"

#include "Tool/Log.h"
#include "log/Configure.h"
#include "platform/platform.h"

#include <array>
#include <cstdio>
#include <new>
#include <utility>

namespace pellandra {

std::atomic<bool> logStarted{false};

namespace {

constexpr const char *moduleTag = "PellandraIPC";

enum class CandidateDirectory { Executable, System };

// What stands between a candidate's directory and the file name.
enum class Between { Separator, TemporaryFolder };

struct Candidate {
    CandidateDirectory directory;
    Between between;
    const char *report;
    const char *place;
};

// In the order of the search: the first place that holds the file wins.
constexpr std::array<Candidate, 3> candidates = {{
    {CandidateDirectory::Executable, Between::Separator,
     "Find log ini file in around: ", "program"},
    {CandidateDirectory::System, Between::Separator, "Find log ini file in Windows: ", "system"},
    {CandidateDirectory::System, Between::TemporaryFolder,
     "Find log ini file in Windows temp: ", "system-temp"},
}};

// The separator, or the "Temp" folder between two separators.
WideText betweenText(Between between) {
    const auto separator = static_cast<char16_t>(platform::pathSeparator());
    WideText text(1, separator);
    if (between == Between::TemporaryFolder) {
        text.append(u"Temp").push_back(separator);
    }
    return text;
}

// The candidate's path; a directory that is not available leaves the path to
// begin with the separator. Nothing for a path longer than the candidate
// field: cut short, it could name another file.
std::optional<WideText> buildCandidatePath(const Candidate &candidate, const WideText &fileName) {
    std::optional<WideText> directory = candidate.directory == CandidateDirectory::Executable
                                            ? getModuleDirectory()
                                            : getWindowsPath();
    WideText path = directory.value_or(WideText());
    path += betweenText(candidate.between);
    path += fileName;
    if (path.size() > candidatePathLimit) {
        return std::nullopt;
    }
    return path;
}

std::optional<WideText> findConfigurationFile(const char *fileName) {
    try {
        const std::optional<WideText> wideFileName = utf8ToWide(fileName);
        if (!wideFileName) {
            return std::nullopt;
        }
        for (ConfigurationCandidate &candidate : configurationCandidates(*wideFileName)) {
            if (candidate.path && isFileExist(&*candidate.path)) {
                logNormalWide(candidate.report, &*candidate.path);
                return std::move(candidate.path);
            }
        }
    } catch (const std::bad_alloc &) {
        // Without memory for the paths the search finds nothing.
    }
    return std::nullopt;
}

} // namespace

std::vector<ConfigurationCandidate> configurationCandidates(const WideText &fileName) {
    std::vector<ConfigurationCandidate> places;
    for (const Candidate &candidate : candidates) {
        places.push_back(
            {candidate.report, candidate.place, buildCandidatePath(candidate, fileName)});
    }
    return places;
}

std::optional<WideText> getModuleDirectory() {
    std::optional<WideText> path = platform::executablePath();
    if (!path) {
        return std::nullopt;
    }
    // The first character is not examined: a separator there is the root's.
    const auto separator = static_cast<char16_t>(platform::pathSeparator());
    for (std::size_t index = path->size(); index-- > 1;) {
        if ((*path)[index] == separator) {
            path->resize(index);
            break;
        }
    }
    return path;
}

bool isFileExist(const WideText *inputFileName) {
    if (inputFileName == nullptr) {
        reportNullParameter("inputFileName");
        return false;
    }
    return platform::probePath(*inputFileName) == platform::PathProbe::Found;
}

std::optional<WideText> getWindowsPath() {
    const std::optional<WideText> directory = platform::systemConfigurationDirectory();
    if (!directory) {
        return std::nullopt;
    }
    return duplicateWideText(&*directory);
}

namespace {
// A result of no configuration step: the start-up ran out of memory.
constexpr int startUpOutOfMemory = -4;
} // namespace

void initLog() {
    // One start-up per process, also when two threads arrive at once; a call
    // that finds it started returns without waiting for it.
    if (logStarted.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    platform::pinLibrary();
    setLogModuleTag(moduleTag);

    char fileName[textBufferSize] = {};
    std::snprintf(fileName, sizeof fileName, "%s.ini", logConfigurationName);
    logNormal("Log search target: ", fileName);

    int result = 0;
    try {
        const std::optional<WideText> found = findConfigurationFile(fileName);
        if (found) {
            const OwnedText narrowPath = wideToUtf8(&*found);
            result = configureLog(logConfigurationName, narrowPath ? narrowPath.get() : "");
        } else {
            // The bare name, which the configuration looks for in the system directory.
            result = configureLog(logConfigurationName, fileName);
            if (result != 0) {
                logInitErrorCode(result);
            }
        }
    } catch (const std::bad_alloc &) {
        // No memory for a path: the log stays off, and the caller goes on.
        result = startUpOutOfMemory;
    }

    // Published after the writer state and the module tag are complete: a
    // thread that sees it true sees both.
    const bool enabled = result == 0;
    switchLog(enabled);
    if (enabled) {
        logNormal("Log state: ", "Enable");
    }
}

} // namespace pellandra
