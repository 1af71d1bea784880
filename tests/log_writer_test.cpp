// The log writer: level filter and names, the file naming rule, the layout of
// a written line, and the configuration that fills the writer state.
#include "log/Configure.h"
#include "log/Writer.h"
#include "platform/platform.h"
#include "support/ScopedEnvironment.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <thread>
#include <vector>

namespace {

using pellandra::test::readFile;
using pellandra::test::ScopedEnvironment;
using pellandra::test::splitLines;
using pellandra::test::TemporaryDirectory;
using pellandra::test::writeFile;

// Keeps the process-wide writer state of one test away from the next.
class WriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = pellandra::logWriterSettings();
        logPath_ = (directory_ / "trace.log").string();
        pellandra::LogWriterSettings settings;
        std::snprintf(settings.fileName, sizeof settings.fileName, "%s", logPath_.c_str());
        settings.level = 5;
        settings.configured = false;
        settings.startTick = pellandra::platform::tickCount();
        pellandra::applyLogWriterSettings(settings);
    }
    void TearDown() override { pellandra::applyLogWriterSettings(saved_); }
    // The writer's state with one part changed.
    template <typename Change> static void changeWriter(Change change) {
        pellandra::LogWriterSettings settings = pellandra::logWriterSettings();
        change(settings);
        pellandra::applyLogWriterSettings(settings);
    }
    static void useFile(const std::string &path) {
        changeWriter([&](pellandra::LogWriterSettings &settings) {
            std::snprintf(settings.fileName, sizeof settings.fileName, "%s", path.c_str());
        });
    }
    static void useLevel(std::int32_t level) {
        changeWriter([=](pellandra::LogWriterSettings &settings) { settings.level = level; });
    }
    static void useStartTick(std::uint32_t tick) {
        changeWriter([=](pellandra::LogWriterSettings &settings) { settings.startTick = tick; });
    }
    static pellandra::LogWriterSettings writer() { return pellandra::logWriterSettings(); }
    std::string logText() const { return readFile(logPath_); }

    TemporaryDirectory directory_;
    std::string logPath_;

  private:
    pellandra::LogWriterSettings saved_;
};

struct LevelCase {
    std::int32_t configuredLevel;
    int lineLevel;
    int expectedResult;
    const char *expectedName; // nullptr when nothing is written
};

TEST_F(WriterTest, LevelFilterAndNames) {
    const LevelCase cases[] = {
        {4, 5, -2, nullptr},  {5, 5, 0, "DEBUG "}, {5, 4, 0, "INFO  "},  {5, 3, 0, "WARN  "},
        {5, 2, 0, "ERROR "},  {5, 1, 0, "FATAL "}, {5, 0, 0, "NONE  "},  {7, 7, 0, "NONE  "},
        {5, -4, 0, "NONE  "}, {7, 8, -2, nullptr}, {-1, 0, -2, nullptr}, {-1, -1, 0, "NONE  "},
        {0, 1, -2, nullptr}, // the level before configuration
    };
    for (const LevelCase &c : cases) {
        std::filesystem::remove(logPath_);
        useLevel(c.configuredLevel);
        const int result = pellandra::writeLogLine(c.lineLevel, "%s", "text");
        EXPECT_EQ(result, c.expectedResult)
            << "configured " << c.configuredLevel << ", line " << c.lineLevel;
        if (c.expectedName == nullptr) {
            EXPECT_FALSE(std::filesystem::exists(logPath_)) << "line " << c.lineLevel;
            continue;
        }
        const std::string text = logText();
        EXPECT_NE(text.find(std::string(") ") + c.expectedName + "["), std::string::npos)
            << "line " << c.lineLevel << ": " << text;
    }
}

// Field by field: "Y-MM-DD hh:mm:ss (ms) LEVEL [pid-tid] text" CR LF.
const std::regex lineLayout(
    R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) \((\d+)\) (.{6})\[(-?\d+)-(-?\d+)\] (.*)\r$)");

struct ParsedLine {
    std::tm local{};
    unsigned long elapsed = 0;
    std::string level;
    long processId = 0;
    long threadId = 0;
    std::string text;
};

std::optional<ParsedLine> parseLine(const std::string &line) {
    std::smatch match;
    if (!std::regex_match(line, match, lineLayout)) {
        return std::nullopt;
    }
    ParsedLine parsed;
    parsed.local.tm_year = std::stoi(match[1]) - 1900;
    parsed.local.tm_mon = std::stoi(match[2]) - 1;
    parsed.local.tm_mday = std::stoi(match[3]);
    parsed.local.tm_hour = std::stoi(match[4]);
    parsed.local.tm_min = std::stoi(match[5]);
    parsed.local.tm_sec = std::stoi(match[6]);
    parsed.elapsed = std::stoul(match[7]);
    parsed.level = match[8];
    parsed.processId = std::stol(match[9]);
    parsed.threadId = std::stol(match[10]);
    parsed.text = match[11];
    return parsed;
}

// The local time of the line, read back as UTC and shifted by the zone's
// offset: the stamp must follow TZ.
std::time_t instantOf(std::tm local, long offsetSeconds) {
    return pellandra::test::utcInstantOf(local) - offsetSeconds;
}

TEST_F(WriterTest, LineLayoutFieldByField) {
    ScopedEnvironment zone("TZ", "XYZ-3"); // three hours east of UTC, no daylight saving
    useStartTick(pellandra::platform::tickCount() - 1500);

    // The clock the writer reads: std::time may lag it by a tick.
    const std::time_t before = static_cast<std::time_t>(pellandra::platform::currentUnixTime());
    ASSERT_EQ(pellandra::writeLogLine(5, "%s%s", "[PellandraIPC][Normal] Log state: ", "Enable"),
              0);
    const std::time_t after = static_cast<std::time_t>(pellandra::platform::currentUnixTime());

    const std::string text = logText();
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    const auto lines = splitLines(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    const std::optional<ParsedLine> line = parseLine(lines[0]);
    ASSERT_TRUE(line) << lines[0];

    const std::time_t stamped = instantOf(line->local, 3 * 3600);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
    EXPECT_GE(line->elapsed, 1500u);
    EXPECT_LT(line->elapsed, 60000u);
    EXPECT_EQ(line->level, "DEBUG ");
    EXPECT_EQ(line->processId, static_cast<long>(pellandra::test::currentProcessId()));
    EXPECT_EQ(line->threadId, static_cast<long>(pellandra::test::currentThreadId()));
    EXPECT_EQ(line->text, "[PellandraIPC][Normal] Log state: Enable");
    // Exactly one blank between the stamp and the level, and after "]".
    EXPECT_NE(
        lines[0].find(") DEBUG [" + std::to_string(pellandra::test::currentProcessId()) + "-"),
        std::string::npos);
}

TEST_F(WriterTest, ElapsedMillisecondsWrapInThirtyTwoBits) {
    // Configured "in the future" of the tick count: the difference wraps.
    useStartTick(pellandra::platform::tickCount() + 10000);
    ASSERT_EQ(pellandra::writeLogLine(5, "wrapped"), 0);
    const std::optional<ParsedLine> line = parseLine(splitLines(logText()).at(0));
    ASSERT_TRUE(line);
    EXPECT_GT(line->elapsed, 4294967295ul - 10000ul);
    EXPECT_LE(line->elapsed, 4294967295ul);
}

TEST_F(WriterTest, ThreadIdIsThatOfTheCallingThread) {
    long otherThread = 0;
    std::thread writer([&otherThread] {
        otherThread = static_cast<long>(pellandra::test::currentThreadId());
        pellandra::writeLogLine(5, "from a thread");
    });
    writer.join();
    const std::optional<ParsedLine> line = parseLine(splitLines(logText()).at(0));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->processId, static_cast<long>(pellandra::test::currentProcessId()));
    EXPECT_EQ(line->threadId, otherThread);
    EXPECT_NE(line->threadId, line->processId);
}

TEST_F(WriterTest, EmbeddedLineFeedStartsAPhysicalLineWithoutPrefix) {
    ASSERT_EQ(pellandra::writeLogLine(5, "%s", "first\nsecond"), 0);
    const std::string text = logText();
    const auto lines = splitLines(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    const std::optional<ParsedLine> first = parseLine(lines[0]);
    ASSERT_TRUE(first) << lines[0];
    EXPECT_EQ(first->text, "first");
    EXPECT_EQ(lines[1], "second\r");
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST_F(WriterTest, LinesAreAppendedAndTheFileIsOwnerOnly) {
    ASSERT_EQ(pellandra::writeLogLine(5, "one"), 0);
    ASSERT_EQ(pellandra::writeLogLine(1, "two %d", 2), 0);
    const auto lines = splitLines(logText());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(parseLine(lines[0])->text, "one");
    EXPECT_EQ(parseLine(lines[1])->text, "two 2");
#ifndef _WIN32
    // On Windows the file gets a DACL of the user alone, which wine shows
    // through the folder's Unix mode instead: not checked there.
    struct stat status {};
    ASSERT_EQ(stat(logPath_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
#endif
    // Deleted between two lines, the file comes back with the next one.
    std::filesystem::remove(logPath_);
    ASSERT_EQ(pellandra::writeLogLine(5, "three"), 0);
    EXPECT_EQ(splitLines(logText()).size(), 1u);
}

TEST_F(WriterTest, FileThatCannotBeOpenedGivesMinusThree) {
    // A missing directory: nothing is created.
    const std::string inMissingDirectory = (directory_ / "missing" / "trace.log").string();
    useFile(inMissingDirectory);
    EXPECT_EQ(pellandra::writeLogLine(5, "lost"), -3);
    EXPECT_FALSE(std::filesystem::exists(directory_ / "missing"));

    // A directory where the file should be.
    std::filesystem::create_directory(directory_ / "folder.log");
    useFile((directory_ / "folder.log").string());
    EXPECT_EQ(pellandra::writeLogLine(5, "lost"), -3);
}

TEST_F(WriterTest, SymbolicLinkAtTheLogNameIsNotFollowed) {
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links need a privilege on Windows; the writer opens the "
                    "reparse point itself and refuses it";
#endif
    // Someone plants a link where the log will be written, pointing to a file
    // of the user: the line must not land in that file.
    const auto victim = directory_ / "victim.txt";
    writeFile(victim, "precious\n");
    std::filesystem::create_symlink(victim, logPath_);
    EXPECT_EQ(pellandra::writeLogLine(5, "redirected?"), -3);
    EXPECT_EQ(readFile(victim), "precious\n");
}

// Whatever takes the log's name between two lines is judged before a line
// goes into it, as the first file was: lines go on into a file of the user,
// in order and whole, and never into one of another account or through a
// link.
TEST_F(WriterTest, AFileThatTakesTheLogsNameIsJudgedAgain) {
    const auto texts = [this](const std::string &path) {
        std::vector<std::string> found;
        for (const std::string &line : splitLines(readFile(path))) {
            const std::optional<ParsedLine> parsed = parseLine(line);
            found.push_back(parsed ? parsed->text : "unparsed: " + line);
        }
        return found;
    };
    ASSERT_EQ(pellandra::writeLogLine(5, "one"), 0);
    ASSERT_EQ(pellandra::writeLogLine(5, "two %d", 2), 0);
    EXPECT_EQ(texts(logPath_), (std::vector<std::string>{"one", "two 2"}));

    // Another file of the user renamed over the log takes the next lines.
    const auto renamed = directory_ / "renamed.log";
    writeFile(renamed, "");
    std::filesystem::rename(renamed, logPath_);
    ASSERT_EQ(pellandra::writeLogLine(5, "three"), 0);
    EXPECT_EQ(texts(logPath_), (std::vector<std::string>{"three"}));

    // Another name, and back to the first: each file keeps its own lines.
    const std::string second = (directory_ / "second.log").string();
    useFile(second);
    ASSERT_EQ(pellandra::writeLogLine(5, "six"), 0);
    useFile(logPath_);
    ASSERT_EQ(pellandra::writeLogLine(5, "seven"), 0);
    EXPECT_EQ(texts(second), (std::vector<std::string>{"six"}));
    EXPECT_EQ(texts(logPath_).back(), "seven");
}

TEST_F(WriterTest, AFileOfAnotherAccountRenamedOverAJudgedLogGetsNothing) {
    const auto planted = directory_ / "planted.log";
    writeFile(planted, "");
    if (!pellandra::test::giveToAnotherAccount(planted)) {
        GTEST_SKIP() << "only the superuser can give a file away, and wine keeps a file's "
                        "Unix owner";
    }
    ASSERT_EQ(pellandra::writeLogLine(5, "judged"), 0);
    std::filesystem::rename(planted, logPath_);
    EXPECT_EQ(pellandra::writeLogLine(5, "collected?"), -3);
    EXPECT_EQ(readFile(logPath_), "");
    // The next file of the user at the name takes the lines again.
    const auto renamed = directory_ / "renamed.log";
    writeFile(renamed, "");
    std::filesystem::rename(renamed, logPath_);
    ASSERT_EQ(pellandra::writeLogLine(5, "again"), 0);
    EXPECT_EQ(splitLines(readFile(logPath_)).size(), 1u);
}

TEST_F(WriterTest, ALinkRenamedOverAJudgedLogIsNotFollowed) {
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links need a privilege on Windows; the writer opens the "
                    "reparse point itself and refuses it";
#endif
    ASSERT_EQ(pellandra::writeLogLine(5, "judged"), 0);
    const auto victim = directory_ / "victim.txt";
    writeFile(victim, "precious\n");
    const auto link = directory_ / "link";
    std::filesystem::create_symlink(victim, link);
    std::filesystem::rename(link, logPath_);
    EXPECT_EQ(pellandra::writeLogLine(5, "redirected?"), -3);
    EXPECT_EQ(readFile(victim), "precious\n");
}

TEST_F(WriterTest, ConcurrentLinesNeverInterleave) {
    constexpr int threadCount = 8;
    constexpr int linesPerThread = 200;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < threadCount; ++thread) {
        threads.emplace_back([thread] {
            // Long lines, so that a line written in several pieces would show.
            const std::string body(3000, static_cast<char>('a' + thread));
            for (int line = 0; line < linesPerThread; ++line) {
                pellandra::writeLogLine(5, "%d:%s", thread, body.c_str());
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    const auto lines = splitLines(logText());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threadCount * linesPerThread));
    for (const std::string &text : lines) {
        const std::optional<ParsedLine> line = parseLine(text);
        ASSERT_TRUE(line) << text.substr(0, 80);
        const int thread = line->text[0] - '0';
        ASSERT_EQ(line->text, std::to_string(thread) + ":" +
                                  std::string(3000, static_cast<char>('a' + thread)));
    }
}

struct NamingCase {
    std::string baseName;
    const char *date;
    std::string expected;
};

TEST(LogFileNaming, DateGoesBeforeTheLastFullStop) {
    const std::string longTail = "." + std::string(250, 'e');
    const NamingCase cases[] = {
        {"/tmp/DWLog.log", "20190305", "/tmp/DWLog_20190305.log"},
        {"C:\\DWLog.log", "20190305", "C:\\DWLog_20190305.log"},
        {"trace", "20190305", "trace_20190305"},
        {"/var/trace/ipc", "20190305", "/var/trace/ipc_20190305"},
        {"", "20190305", "_20190305"},
        {"/var/app.data/trace", "20190305", "/var/app_20190305.data/trace"},
        {"a.b.c", "20190305", "a.b_20190305.c"},
        {".hidden", "20190305", "_20190305.hidden"},
        {"end.", "20190305", "end_20190305."},
        {"x.log", "", "x_.log"}, // no local time: "_" without digits
        // Of a long tail only its first 200 characters stay.
        {"/l" + longTail, "20190305", "/l_20190305" + longTail.substr(0, 200)},
        // The longest base name the reader yields still fits whole.
        {std::string(242, 'n') + ".log", "20190305", std::string(242, 'n') + "_20190305.log"},
    };
    for (const NamingCase &c : cases) {
        char name[pellandra::logFileNameSize] = {};
        std::snprintf(name, sizeof name, "%s", c.baseName.c_str());
        pellandra::insertDateIntoFileName(name, sizeof name, c.date);
        EXPECT_EQ(std::string(name), c.expected) << "base " << c.baseName;
    }
}

TEST(LogFileNaming, NameThatDoesNotFitIsCutAtTheBufferEnd) {
    char name[pellandra::logFileNameSize] = {};
    std::memset(name, 'n', sizeof name - 1);
    pellandra::insertDateIntoFileName(name, sizeof name, "20190305");
    EXPECT_EQ(std::string(name), std::string(255, 'n'));

    char small[16] = "a.log";
    pellandra::insertDateIntoFileName(small, sizeof small, "20190305");
    EXPECT_EQ(std::string(small), "a_20190305.log");
    char tiny[8] = "ab.log";
    pellandra::insertDateIntoFileName(tiny, sizeof tiny, "20190305");
    EXPECT_EQ(std::string(tiny), "ab_2019");
}

TEST(LogClock, TimeStampAndDateFollowTheLocalZone) {
    ScopedEnvironment zone("TZ", "XYZ-14"); // far east: often another date than UTC
    // The clock the writer reads: std::time may lag it by a tick.
    const std::time_t before = static_cast<std::time_t>(pellandra::platform::currentUnixTime());
    char stamp[40] = {};
    pellandra::getTimeStamp(stamp, sizeof stamp);
    char date[pellandra::dateTextSize] = {};
    pellandra::getDateText(date, sizeof date);
    const std::time_t after = static_cast<std::time_t>(pellandra::platform::currentUnixTime());

    std::tm expectedLocal{};
    const std::time_t shifted = before + 14 * 3600;
    expectedLocal = pellandra::test::utcCalendarOf(shifted);
    char expectedDate[16] = {};
    std::strftime(expectedDate, sizeof expectedDate, "%Y%m%d", &expectedLocal);
    if (before == after) {
        EXPECT_STREQ(date, expectedDate);
        char expectedStamp[32] = {};
        std::strftime(expectedStamp, sizeof expectedStamp, "%Y-%m-%d %H:%M:%S (", &expectedLocal);
        EXPECT_EQ(std::string(stamp).substr(0, std::strlen(expectedStamp)), expectedStamp);
    }
    EXPECT_EQ(std::strlen(date), 8u);

    // A buffer too small for the whole stamp is cut, not overrun.
    char small[12];
    std::memset(small, '#', sizeof small);
    pellandra::getTimeStamp(small, 8);
    EXPECT_EQ(std::strlen(small), 7u);
    EXPECT_EQ(small[8], '#');
}

// configureLog against files in a temporary folder; the writer state is
// reset by the fixture, so each case configures a fresh writer.
class ConfigureTest : public WriterTest {
  protected:
    std::string writeConfiguration(const std::string &text) {
        const std::string path = (directory_ / "ZOVPellandra.ini").string();
        writeFile(path, text);
        return path;
    }
    static std::string today() {
        char date[pellandra::dateTextSize] = {};
        pellandra::getDateText(date, sizeof date);
        return date;
    }
};

TEST_F(ConfigureTest, ReadsFileAndLevelAndInsertsTheDate) {
    const std::string base = (directory_ / "ipc.log").string();
    const std::string path =
        writeConfiguration("[ZOVPellandra]\nLog File=" + base + "\nLog Level=5\n");
    const std::string date = today();
    EXPECT_EQ(pellandra::configureLog("ZOVPellandra", path.c_str()), 0);
    EXPECT_TRUE(writer().configured);
    EXPECT_EQ(writer().level, 5);
    EXPECT_EQ(std::string(writer().fileName), (directory_ / ("ipc_" + date + ".log")).string());
    const std::uint32_t elapsed = pellandra::platform::tickCount() - writer().startTick;
    EXPECT_LT(elapsed, 60000u);

    // A second configuration is refused and changes nothing.
    const std::string other = writeConfiguration("[ZOVPellandra]\nLog File=/x.log\nLog Level=1\n");
    EXPECT_EQ(pellandra::configureLog("ZOVPellandra", other.c_str()), -1);
    EXPECT_EQ(writer().level, 5);
    EXPECT_EQ(std::string(writer().fileName), (directory_ / ("ipc_" + date + ".log")).string());
}

struct ConfigureCase {
    const char *name;
    std::string fileText; // empty: no file at all
    int expectedResult;
    std::int32_t expectedLevel;
    bool defaultName;
};

TEST_F(ConfigureTest, FailuresFallBackToDefaults) {
    const ConfigureCase cases[] = {
        {"NoFile", "", 101, 0, true},
        {"NoSection", "[Other]\nLog Level=5\n", 102, 0, true},
        {"NoLevel", "[ZOVPellandra]\nLog File=/elsewhere/x.log\n", 103, 0, false},
        {"LevelWithoutFile", "[ZOVPellandra]\nLog Level=5\n", 0, 5, true},
        {"LevelWithoutNumber", "[ZOVPellandra]\nLog Level=high\n", 0, 0, true},
        {"LevelCutToFiveCharacters", "[ZOVPellandra]\nLog Level=123456\n", 0, 12345, true},
        {"FiveBlanksBeforeTheDigit", "[ZOVPellandra]\nLog Level=     5\n", 0, 0, true},
    };
    for (const ConfigureCase &c : cases) {
        changeWriter([](pellandra::LogWriterSettings &settings) {
            settings.configured = false;
            settings.level = 99;
        });
        std::string path = (directory_ / "ZOVPellandra.ini").string();
        std::filesystem::remove(path);
        if (!c.fileText.empty()) {
            path = writeConfiguration(c.fileText);
        }
        EXPECT_EQ(pellandra::configureLog("ZOVPellandra", path.c_str()), c.expectedResult)
            << c.name;
        EXPECT_EQ(writer().level, c.expectedLevel) << c.name;
        std::string defaultName = pellandra::test::unconfiguredLogFile;
        defaultName.insert(defaultName.rfind('.'), "_" + today());
        const std::string expectedName =
            c.defaultName ? defaultName : "/elsewhere/x_" + today() + ".log";
        EXPECT_EQ(std::string(writer().fileName), expectedName) << c.name;
    }
}

TEST_F(ConfigureTest, BareNameIsLookedForInTheSystemDirectory) {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows directory is the system's; WINDIR does not move it";
#endif
    const auto system = directory_ / "windows";
    std::filesystem::create_directory(system);
    writeFile(system / "bare.ini", "[ZOVPellandra]\nLog Level=3\n");
    ScopedEnvironment windir("WINDIR", system.string().c_str());
    EXPECT_EQ(pellandra::configureLog("ZOVPellandra", "bare.ini"), 0);
    EXPECT_EQ(writer().level, 3);
}

TEST_F(ConfigureTest, BareNameTooLongForThePathFieldIsNotRead) {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows directory is the system's; WINDIR does not move it";
#endif
    // The system directory and a long bare name exceed the 255 bytes of the
    // path field. Cut there, the path would name another file, which holds a
    // configuration of its own: that file must not count.
    const std::string system = directory_.path().string();
    ScopedEnvironment windir("WINDIR", system.c_str());
    const std::string bareName(240, 'c');
    const std::size_t keptOfName = 255 - system.size() - 1;
    ASSERT_LT(keptOfName, bareName.size());
    writeFile(directory_ / bareName.substr(0, keptOfName), "[ZOVPellandra]\nLog Level=3\n");
    EXPECT_EQ(pellandra::configureLog("ZOVPellandra", bareName.c_str()), 101);
    EXPECT_EQ(writer().level, 0);
}

} // namespace
