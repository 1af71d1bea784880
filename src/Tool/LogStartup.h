// The log start-up: finds the configuration file, configures the writer and
// switches the front end on, once per process.
#pragma once

#include "Tool/Text.h"

#include <atomic>
#include <optional>
#include <vector>

namespace pellandra {

// Set by the first initLog of the process; never cleared.
extern std::atomic<bool> logStarted;

// Base name of the configuration file and name of its log section.
inline constexpr const char *logConfigurationName = "ZOVPellandra";

// The longest candidate path the search examines, in UTF-16 units.
inline constexpr std::size_t candidatePathLimit = 511;

// One place where the start-up looks for the configuration file, in the
// order of the search.
struct ConfigurationCandidate {
    const char *report;           // the start-up's report text for the place
    const char *place;            // "program", "system" or "system-temp"
    std::optional<WideText> path; // nothing when the path would be too long
};

// The places the start-up looks at for the file of this name, in order: next
// to the host's executable, in the system directory, in its Temp folder. The
// first one where isFileExist answers true is the one the start-up reads.
// Throws std::bad_alloc when memory runs out.
std::vector<ConfigurationCandidate> configurationCandidates(const WideText &fileName);

// Runs the start-up on the first call in the process; every later call, also
// one made while the first still runs, returns at once.
void initLog();

// The directory of the host program's executable, without a trailing
// separator; the whole path when it holds no separator after its first
// character. Nothing when the system cannot tell the executable.
std::optional<WideText> getModuleDirectory();

// Whether something is at the path (a directory counts, and so does a path that
// cannot be examined for another reason than absence). An absent path is
// reported as parameter "inputFileName" and answers false.
bool isFileExist(const WideText *inputFileName);

// The system directory that may hold the configuration file, as the platform
// reports it, or nothing.
std::optional<WideText> getWindowsPath();

} // namespace pellandra
