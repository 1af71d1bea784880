// The log start-up, run in a host program of its own for every scenario:
// initLog acts once per process. Each host runs from a copy in a temporary
// folder, next to its own configuration file and with its own WINDIR.
#include "platform/platform.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pellandra::test::ChildProcess;
using pellandra::test::exitedWith;
using pellandra::test::readFile;
using pellandra::test::splitLines;
using pellandra::test::TemporaryDirectory;
using pellandra::test::writeFile;

// Three hours east of UTC, without daylight saving: the tests can tell the
// local date and time from the real clock.
constexpr const char *hostZone = "XYZ-3";
// In a POSIX TZ value the number is what is added to local time to reach UTC, so "XYZ-3" lies
// ahead of UTC and 3 * 3600 = 10800 seconds are added to UTC here. Both constants must change
// together.
constexpr long hostZoneOffset = 3 * 3600;

// Moves the instant by the offset and reads the calendar as if it were UTC, so the test process's
// own time zone plays no part. 22:30 UTC becomes 01:30 of the next day, whose date is returned.
std::string localDate(std::time_t instant) {
    const std::time_t shifted = instant + hostZoneOffset;
    const std::tm local = pellandra::test::utcCalendarOf(shifted);
    char text[16] = {};
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

// The log's base name when no configuration names one.
std::string defaultLogName() {
    return pellandra::test::unconfiguredLogFile;
}

struct HostRun {
    int pid = 0;
    std::map<std::string, std::string> state; // from the last "state" step
    std::vector<std::string> output;
    std::time_t started = 0;
    std::time_t ended = 0;

    // The names the dated log file may have, for the run's start and end.
    bool isDatedName(const fs::path &base, const std::string &name) const {
        // A run may cross midnight in the host's zone, and the host may have named the file on
        // either side of it, so both dates are accepted. For "logs/ipc.log" the name tried is
        // "logs/ipc_YYYYMMDD.log".
        for (const std::time_t instant : {started, ended}) {
            const fs::path dated =
                base.parent_path() /
                (base.stem().string() + "_" + localDate(instant) + base.extension().string());
            if (name == dated.string()) {
                return true;
            }
        }
        return false;
    }
};

// Builds one small tree per test: bin holds the copied host, windows is what WINDIR points to, and
// logs takes the files that the configurations name. A test usually writes its configurations,
// calls run, then checks the returned state and the logs folder.
class LogStartupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Links in the temporary path are resolved first, because the tests compare the paths the
        // host reports with these as text.
        root_ = fs::canonical(directory_.path());
        fs::create_directories(programDirectory());
        fs::create_directories(systemDirectory() / "Temp");
        fs::create_directories(logDirectory());
        fs::copy_file(pellandra::test::helperPath("log_host"), hostProgram());
        fs::permissions(hostProgram(), fs::perms::owner_all);
    }

    fs::path programDirectory() const { return root_ / "bin"; }
    fs::path hostProgram() const {
        return programDirectory() / pellandra::test::helperPath("log_host").filename();
    }
    fs::path systemDirectory() const { return root_ / "windows"; }
    fs::path logDirectory() const { return root_ / "logs"; }

    // A configuration that logs everything into logs/NAME.log.
    std::string configurationFor(const std::string &name, const std::string &level = "5") const {
        return "[ZOVPellandra]\nLog File=" + (logDirectory() / (name + ".log")).string() +
               "\nLog Level=" + level + "\n";
    }

    HostRun run(const std::vector<std::string> &steps) {
        ChildProcess::Options options;
        options.environment["WINDIR"] = systemDirectory().string();
        options.environment["TZ"] = hostZone;
        // The working folder is the root rather than bin, so a configuration in bin has to be
        // found by the program's place and not by the current folder.
        options.workingDirectory = root_;
        HostRun result;
        // The clock the host reads: std::time may lag it by a tick.
        result.started = static_cast<std::time_t>(pellandra::platform::currentUnixTime());
        ChildProcess host(hostProgram(), steps, options);
        result.pid = host.pid();
        const std::optional<int> status = host.wait();
        result.ended = static_cast<std::time_t>(pellandra::platform::currentUnixTime());
        EXPECT_TRUE(status && exitedWith(*status, 0)) << host.standardError();
        result.output = splitLines(host.standardOutput());
        for (const std::string &line : result.output) {
            if (!line.starts_with("enabled=")) {
                continue;
            }
            // A later state line replaces the earlier one whole, so no field of an older state can
            // remain.
            result.state.clear();
            std::istringstream fields(line);
            std::string field;
            while (fields >> field) {
                // Splits at the first equals sign: "level=5" gives the key level and the value 5.
                // The fields were parted at blanks, so no value may contain one, the log file's
                // path included.
                const auto equals = field.find('=');
                result.state[field.substr(0, equals)] = field.substr(equals + 1);
            }
        }
        return result;
    }

    std::vector<fs::path> logFiles() const {
        std::vector<fs::path> files;
        for (const auto &entry : fs::directory_iterator(logDirectory())) {
            files.push_back(entry.path());
        }
        return files;
    }

    TemporaryDirectory directory_;
    fs::path root_;
};

// The line layout of the writer, with the front end's text.
const std::regex enabledLine(
    R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) \((\d+)\) DEBUG \[(\d+)-(\d+)\] (.*)\r$)");

TEST_F(LogStartupTest, LevelFiveWritesTheEnabledLineInTheLineLayout) {
    writeFile(programDirectory() / "ZOVPellandra.ini", configurationFor("ipc"));
    const HostRun host = run({"init", "line:extra", "state"});

    EXPECT_EQ(host.state.at("enabled"), "1");
    EXPECT_EQ(host.state.at("level"), "5");
    EXPECT_EQ(host.state.at("tag"), "PellandraIPC");
    const std::string fileName = host.state.at("file");
    EXPECT_TRUE(host.isDatedName(logDirectory() / "ipc.log", fileName)) << fileName;

    ASSERT_EQ(logFiles(), std::vector<fs::path>{fs::path(fileName)});
    const std::string text = readFile(fileName);
    const auto lines = splitLines(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    const std::string expectedTexts[] = {"[PellandraIPC][Normal] Log state: Enable",
                                         "[PellandraIPC][Normal] [host] extra"};
    for (std::size_t index = 0; index < lines.size(); ++index) {
        std::smatch match;
        // The CR of the CR LF line end is still there after the split, and the pattern asks for
        // it. Groups 1 to 6 are the date and time, 7 to 10 the milliseconds, process, thread and
        // text.
        ASSERT_TRUE(std::regex_match(lines[index], match, enabledLine)) << lines[index];
        std::tm local{};
        local.tm_year = std::stoi(match[1]) - 1900;
        local.tm_mon = std::stoi(match[2]) - 1;
        local.tm_mday = std::stoi(match[3]);
        local.tm_hour = std::stoi(match[4]);
        local.tm_min = std::stoi(match[5]);
        local.tm_sec = std::stoi(match[6]);
        // The local fields were turned into an instant as if they were UTC, which is three hours
        // too late: 15:00 in the host's zone is 12:00 UTC, so the offset is taken off again. The
        // log keeps whole seconds, hence equality is allowed at both ends.
        const std::time_t instant = pellandra::test::utcInstantOf(local) - hostZoneOffset;
        EXPECT_GE(instant, host.started);
        EXPECT_LE(instant, host.ended);
        EXPECT_LT(std::stoul(match[7]), 10000ul); // milliseconds since configuration
        EXPECT_EQ(std::stoi(match[8]), host.pid);
#ifndef _WIN32
        EXPECT_EQ(std::stoi(match[9]), host.pid); // the host's main thread
#else
        EXPECT_GT(std::stoi(match[9]), 0); // Windows numbers threads apart from processes
#endif
        EXPECT_EQ(match[10].str(), expectedTexts[index]);
    }
}

// A configuration saved by a Windows editor, with a UTF-8 byte order mark and
// CR LF line ends, switches the log on and names its file as any other.
TEST_F(LogStartupTest, ByteOrderMarkedFileSwitchesTheLogOn) {
    std::string configuration = "\xEF\xBB\xBF" + configurationFor("marked");
    // After the CR is inserted at position at, the LF stands at at + 1, so the search goes on from
    // at + 2. From at + 1 it would find the same LF again and the loop would not end.
    for (std::size_t at = configuration.find('\n'); at != std::string::npos;
         at = configuration.find('\n', at + 2)) {
        configuration.insert(at, "\r");
    }
    writeFile(programDirectory() / "ZOVPellandra.ini", configuration);
    const HostRun host = run({"init", "line:extra", "state"});

    EXPECT_EQ(host.state.at("enabled"), "1");
    const std::string fileName = host.state.at("file");
    EXPECT_TRUE(host.isDatedName(logDirectory() / "marked.log", fileName)) << fileName;
    ASSERT_EQ(logFiles(), std::vector<fs::path>{fs::path(fileName)});
    const std::string text = readFile(fileName);
    EXPECT_NE(text.find("[PellandraIPC][Normal] Log state: Enable\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[PellandraIPC][Normal] [host] extra\r\n"), std::string::npos) << text;
}

// Each place gets a configuration that names a different log, so the name of the log that appears
// tells which file was read.
struct CandidateCase {
    const char *name;
    bool besideProgram;
    bool inSystemDirectory;
    bool inSystemTemp;
    const char *expectedLog;
};

// GoogleTest finds this overload through the type's namespace and shows the case's name in its
// messages instead of the raw bytes.
void PrintTo(const CandidateCase &c, std::ostream *out) {
    *out << c.name;
}

class CandidateOrder : public LogStartupTest,
                       public ::testing::WithParamInterface<CandidateCase> {};

TEST_P(CandidateOrder, FirstPlaceThatHoldsTheFileWins) {
    const CandidateCase &c = GetParam();
#ifdef _WIN32
    if (!c.besideProgram) {
        GTEST_SKIP() << "the Windows directory is the system's; WINDIR does not move it";
    }
#endif
    if (c.besideProgram) {
        writeFile(programDirectory() / "ZOVPellandra.ini", configurationFor("program"));
    }
    if (c.inSystemDirectory) {
        writeFile(systemDirectory() / "ZOVPellandra.ini", configurationFor("system"));
    }
    if (c.inSystemTemp) {
        writeFile(systemDirectory() / "Temp" / "ZOVPellandra.ini", configurationFor("temp"));
    }
    const HostRun host = run({"init", "state"});
    EXPECT_EQ(host.state.at("enabled"), "1");
    EXPECT_TRUE(host.isDatedName(logDirectory() / (std::string(c.expectedLog) + ".log"),
                                 host.state.at("file")))
        << host.state.at("file");
    const auto files = logFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().starts_with(std::string(c.expectedLog) + "_"));
}

// The flags stand in the order of the search: beside the program, in WINDIR, in its Temp folder.
// The expected name belongs to the first true flag; "SystemAndTemp" has false, true, true and so
// expects system.
const CandidateCase candidateCases[] = {
    {"AllThree", true, true, true, "program"},
    {"ProgramAndTemp", true, false, true, "program"},
    {"SystemAndTemp", false, true, true, "system"},
    {"TempOnly", false, false, true, "temp"},
};

INSTANTIATE_TEST_SUITE_P(Places, CandidateOrder, ::testing::ValuesIn(candidateCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A directory at the first place counts as the file being found, so the search ends there although
// no setting comes from it. The writer is still configured, with the default name and level 0.
TEST_F(LogStartupTest, DirectoryNamedLikeTheFileStopsTheSearchWithLoggingOff) {
    fs::create_directory(programDirectory() / "ZOVPellandra.ini");
    writeFile(systemDirectory() / "ZOVPellandra.ini", configurationFor("system"));
    const HostRun host = run({"init", "line:lost", "state"});
    EXPECT_EQ(host.state.at("enabled"), "0");
    EXPECT_EQ(host.state.at("level"), "0");
    EXPECT_EQ(host.state.at("configured"), "1");
    // The system directory's file was not consulted: its log name was not taken.
    EXPECT_TRUE(host.isDatedName(defaultLogName(), host.state.at("file"))) << host.state.at("file");
    EXPECT_TRUE(logFiles().empty());
}

TEST_F(LogStartupTest, NoConfigurationAnywhereCreatesNoLogFile) {
    // The default log file may exist from an earlier run of some host; this
    // run must neither create it nor add to it.
    std::string defaultToday = defaultLogName();
    defaultToday.insert(defaultToday.rfind('.'), "_" + localDate(std::time(nullptr)));
    const bool existedBefore = fs::exists(defaultToday);
    const auto sizeBefore = existedBefore ? fs::file_size(defaultToday) : 0;

    const HostRun host = run({"init", "line:nothing to see", "init", "state"});
    EXPECT_EQ(host.state.at("enabled"), "0");
    EXPECT_EQ(host.state.at("level"), "0");
    EXPECT_EQ(host.state.at("configured"), "1");
    EXPECT_EQ(host.state.at("tag"), "PellandraIPC");
    EXPECT_TRUE(host.isDatedName(defaultLogName(), host.state.at("file"))) << host.state.at("file");
    const std::string used = host.state.at("file");
    // The earlier size describes the host's file only when the host chose the name worked out
    // above. If the day changed in between, or no such file existed, the name the host reports
    // must not exist at all.
    if (used == defaultToday && existedBefore) {
        EXPECT_EQ(fs::file_size(defaultToday), sizeBefore);
    } else {
        EXPECT_FALSE(fs::exists(used)) << used;
    }
    EXPECT_TRUE(logFiles().empty());
}

// The front end's lines are written as DEBUG, which level 5 lets through and level 4 does not. So
// even the "Log state: Enable" line is dropped and no file is created, though the front end is on.
TEST_F(LogStartupTest, LevelFourEnablesLoggingButNothingReachesTheFile) {
    writeFile(programDirectory() / "ZOVPellandra.ini", configurationFor("quiet", "4"));
    const HostRun host = run({"init", "line:dropped", "state"});
    EXPECT_EQ(host.state.at("enabled"), "1");
    EXPECT_EQ(host.state.at("level"), "4");
    EXPECT_TRUE(logFiles().empty());
}

struct EnableCase {
    const char *name;
    std::string fileText;
    const char *expectedEnabled;
    const char *expectedLevel;
};

void PrintTo(const EnableCase &c, std::ostream *out) {
    *out << c.name;
}

class EnabledWhenTheLevelIsRead : public LogStartupTest,
                                  public ::testing::WithParamInterface<EnableCase> {};

TEST_P(EnabledWhenTheLevelIsRead, Outcome) {
    const EnableCase &c = GetParam();
    writeFile(programDirectory() / "ZOVPellandra.ini", c.fileText);
    const HostRun host = run({"init", "state"});
    EXPECT_EQ(host.state.at("enabled"), c.expectedEnabled);
    EXPECT_EQ(host.state.at("level"), c.expectedLevel);
}

// The presence of the key switches the log on, not its number: "loud" gives enabled 1 and level 0.
// The key must match up to the equals sign, so "Log Level =5" does not count. One byte order mark
// is skipped; a second stays before the bracket and hides the section. The level 5 cases name no
// log file, so their output goes to the default log, which the test without configuration has to
// allow for.
const EnableCase enableCases[] = {
    {"LevelFive", "[ZOVPellandra]\nLog Level=5\n", "1", "5"},
    {"LevelWithoutNumber", "[ZOVPellandra]\nLog Level=loud\n", "1", "0"},
    {"NoLevelKey", "[ZOVPellandra]\nLog File=/tmp/never.log\n", "0", "0"},
    {"BlankBeforeEquals", "[ZOVPellandra]\nLog Level =5\n", "0", "0"},
    {"CommentedOut", "[ZOVPellandra]\n; Log Level=5\n", "0", "0"},
    {"NoSection", "[Other]\nLog Level=5\n", "0", "0"},
    {"ByteOrderMark", "\xEF\xBB\xBF[ZOVPellandra]\r\nLog Level=5\r\n", "1", "5"},
    {"TwoByteOrderMarks", "\xEF\xBB\xBF\xEF\xBB\xBF[ZOVPellandra]\r\nLog Level=5\r\n", "0", "0"},
    {"WindowsLineEnds", "[ZOVPellandra]\r\nLog Level=5\r\n", "1", "5"},
};

INSTANTIATE_TEST_SUITE_P(Files, EnabledWhenTheLevelIsRead, ::testing::ValuesIn(enableCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LogStartupTest, LaterCallsNeverLookAgain) {
    // The first start-up found nothing; a file that appears afterwards
    // takes effect only in the next process.
    const HostRun first =
        run({"init", "write-ini:" + configurationFor("late"), "init", "line:x", "state"});
    // The write-ini step ran between the two init steps, so the second init had a valid file
    // beside the program and still left the log off.
    EXPECT_EQ(first.state.at("enabled"), "0");
    EXPECT_TRUE(logFiles().empty());

    // A new process reads the file that the first run left in bin. The map keeps the second state
    // line, taken after the refused configuration, so the level checked below is what the writer
    // kept.
    const HostRun next = run({"init", "state", "configure-again", "state"});
    EXPECT_EQ(next.state.at("enabled"), "1");
    EXPECT_TRUE(next.isDatedName(logDirectory() / "late.log", next.state.at("file")));
    // The writer refuses a second configuration and keeps its state.
    EXPECT_NE(std::find(next.output.begin(), next.output.end(), "configure=-1"), next.output.end());
    EXPECT_EQ(next.state.at("level"), "5");
}

// A thread whose initLog call returned before another had finished the start-up would log while
// the log was still off and lose its line. So this tests that latecomers wait, besides that the
// start happens once.
TEST_F(LogStartupTest, ThreadsCallingFirstAtOnceStartTheLogOnce) {
    writeFile(programDirectory() / "ZOVPellandra.ini", configurationFor("race"));
    constexpr int threadCount = 16;
    const HostRun host = run({"race:" + std::to_string(threadCount), "state"});
    ASSERT_EQ(host.state.at("enabled"), "1");
    const std::string text = readFile(host.state.at("file"));
    int enabledLines = 0;
    std::vector<int> seen(threadCount, 0);
    for (const std::string &line : splitLines(text)) {
        if (line.ends_with("[PellandraIPC][Normal] Log state: Enable\r")) {
            ++enabledLines;
        }
        const auto marker = line.find("[PellandraIPC][Normal] [race] ");
        if (marker != std::string::npos) {
            // "[PellandraIPC][Normal] [race] " is 30 characters long, so the thread's number
            // begins 30 after the marker, and stoi stops at the CR. A number outside 0 to 15 makes
            // at() throw instead of writing past the vector.
            ++seen.at(std::stoi(line.substr(marker + 30)));
        }
    }
    EXPECT_EQ(enabledLines, 1) << text;
    EXPECT_EQ(seen, std::vector<int>(threadCount, 1)) << text;
}

} // namespace

namespace {

#ifndef _WIN32
// The helper replaces the allocator, which the POSIX build lets it do.
TEST(LogStartupMemory, RunningOutOfMemoryLeavesTheLogOffAndTheCallerGoingOn) {
    TemporaryDirectory directory;
    ChildProcess::Options options;
    options.environment["WINDIR"] = (directory / "system").string();
    ChildProcess host(pellandra::test::helperPath("log_host_no_memory"), {}, options);
    const auto status = host.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(exitedWith(*status, 0)) << host.standardError();
    // The exact text shows that initLog came back to its caller, with the log off, rather than
    // ending the process.
    EXPECT_EQ(host.standardOutput(), "initLog returned, log off\n");
}
#endif

} // namespace
