// The POSIX platform layer: appends, the text reader, private files, path
// probes, the system directory, clocks and ids.
#include "platform/platform.h"
#include "support/ScopedEnvironment.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace platform = pellandra::platform;
using pellandra::test::namesIn;
using pellandra::test::readFile;
using pellandra::test::ScopedEnvironment;
using pellandra::test::TemporaryDirectory;
using pellandra::test::writeFile;

// Uses lstat rather than stat, so a symbolic link answers with its own mode and not its target's.
// The mask keeps the set-id and sticky bits beside the nine permission bits, so a stray one of
// those breaks a comparison with 0600u too.
mode_t permissionsOf(const fs::path &path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Tests that give a file away with chown need this to be true, and the probe of a closed directory
// needs it to be false. Both skip themselves when it does not fit.
bool isSuperuser() {
    return geteuid() == 0;
}

// ---------------------------------------------------------------------------
// appendToFile
// ---------------------------------------------------------------------------

TEST(AppendToFile, CreatesOwnerOnlyFileAndAppends) {
    TemporaryDirectory directory;
    const std::string path = (directory / "log.txt").string();
    ASSERT_TRUE(platform::appendToFile(path, "one\r\n"));
    ASSERT_TRUE(platform::appendToFile(path, "two\r\n"));
    EXPECT_EQ(readFile(path), "one\r\ntwo\r\n");
    EXPECT_EQ(permissionsOf(path), 0600u);
}

TEST(AppendToFile, RefusesWhatIsNoRegularFileOfItsOwn) {
    TemporaryDirectory directory;
    const auto victim = directory / "victim.txt";
    writeFile(victim, "keep");
    // The link's target is an ordinary file this process may write, so the link itself is the one
    // reason to refuse. Reading the target afterwards shows that nothing was written through it.
    fs::create_symlink(victim, directory / "link.log");
    EXPECT_FALSE(platform::appendToFile((directory / "link.log").string(), "x"));
    EXPECT_EQ(readFile(victim), "keep");

    fs::create_directory(directory / "folder");
    EXPECT_FALSE(platform::appendToFile((directory / "folder").string(), "x"));

    // A FIFO, with and without a reader, is refused without blocking.
    const auto fifo = directory / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Nobody has the FIFO open for reading yet, so a plain blocking open for writing would wait
    // here and hang the test.
    EXPECT_FALSE(platform::appendToFile(fifo.string(), "x"));
    // O_NONBLOCK lets the read end open at once although there is no writer. With a reader present
    // an open for writing can succeed, so the next refusal has to come from the kind of file and
    // not from a failed open.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_FALSE(platform::appendToFile(fifo.string(), "x"));
    close(reader);

    // An append does not create missing parent directories, unlike writePrivateFile further down.
    EXPECT_FALSE(platform::appendToFile((directory / "missing" / "log").string(), "x"));
    EXPECT_FALSE(platform::appendToFile("", "x"));
    // The explicit length of 3 keeps the NUL inside the string. Handed on as a plain C string, the
    // path would end there and name a file "a" in the working directory.
    EXPECT_FALSE(platform::appendToFile(std::string("a\0b", 3), "x"));
}

TEST(AppendToFile, RefusesAFileAnotherUserPlanted) {
    if (!isSuperuser()) {
        GTEST_SKIP() << "only the superuser can give a file away";
    }
    // Another user created the name first, open to everyone, to collect the lines.
    TemporaryDirectory directory;
    const auto planted = directory / "DWLog_20190305.log";
    writeFile(planted, "");
    // The superuser is not held back by ownership or mode, so opening and writing this file would
    // work. The refusal therefore depends on the owner being compared with the current user.
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
    EXPECT_FALSE(platform::appendToFile(planted.string(), "line\r\n"));
    EXPECT_EQ(readFile(planted), "");
}

// ---------------------------------------------------------------------------
// TextFileReader
// ---------------------------------------------------------------------------

std::vector<std::string> readPieces(const std::string &path, int size) {
    std::optional<platform::TextFileReader> reader = platform::TextFileReader::open(path);
    EXPECT_TRUE(reader);
    std::vector<std::string> pieces;
    if (!reader) {
        return pieces;
    }
    // Filled with '#' and not with zeros, because zeroed memory would end a piece by itself and
    // hide a terminating NUL that the reader failed to write.
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1, '#');
    // The end of the file must show as false and not as an empty piece: an empty file gives an
    // empty list, and the loop has no other way to stop.
    while (reader->readPiece(buffer.data(), size)) {
        pieces.emplace_back(buffer.data());
        // The size counts the terminating NUL, so a size of 4 leaves room for three characters.
        EXPECT_LE(pieces.back().size(), static_cast<std::size_t>(size - 1));
    }
    return pieces;
}

struct PieceCase {
    const char *name;
    std::string content;
    int size;
    std::vector<std::string> expected;
};

TEST(TextFileReader, ReadsPiecesLikeATextModeStream) {
    // A carriage return is dropped only directly before a line feed. With size 4, "abc\r\nd" fills
    // the first piece with "abc", the line end then becomes a piece "\n" of its own, and "d"
    // follows. In "ab\r\ncd" the carriage return would be the third character, so the reader must
    // look at the byte after it before it can give "ab\n". A carriage return at the end of the
    // file has no line feed after it and stays.
    const PieceCase cases[] = {
        {"LineFeeds", "ab\ncd\n", 16, {"ab\n", "cd\n"}},
        {"CarriageReturnLineFeed", "ab\r\ncd\r\n", 16, {"ab\n", "cd\n"}},
        {"LoneCarriageReturnStays", "a\rb\n\r", 16, {"a\rb\n", "\r"}},
        {"LastLineWithoutLineFeed", "ab\ncd", 16, {"ab\n", "cd"}},
        {"LongLineInPieces", "abcdefgh\n", 4, {"abc", "def", "gh\n"}},
        {"LineEndAtPieceBoundary", "abc\r\nd", 4, {"abc", "\n", "d"}},
        {"CarriageReturnLastInPiece", "ab\r\ncd", 4, {"ab\n", "cd"}},
        {"EmptyFile", "", 16, {}},
    };
    for (const PieceCase &c : cases) {
        TemporaryDirectory directory;
        const std::string path = (directory / "file.ini").string();
        writeFile(path, c.content);
        EXPECT_EQ(readPieces(path, c.size), c.expected) << c.name;
    }
}

TEST(TextFileReader, RefusesDirectoriesAndMissingFiles) {
    TemporaryDirectory directory;
    EXPECT_FALSE(platform::TextFileReader::open(directory.path().string()));
    EXPECT_FALSE(platform::TextFileReader::open((directory / "missing").string()));
    const auto fifo = directory / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // No writer has the FIFO open, so a blocking open for reading would hang here instead of
    // failing.
    EXPECT_FALSE(platform::TextFileReader::open(fifo.string()));
}

TEST(TextFileReader, PieceWithoutRoomForAByteReadsNothing) {
    TemporaryDirectory directory;
    writeFile(directory / "file.ini", "abc\n");
    auto reader = platform::TextFileReader::open((directory / "file.ini").string());
    ASSERT_TRUE(reader);
    char buffer[2] = {'#', '#'};
    // A size of 1 has room for the NUL alone, and 0 not even for that. Answering true with an
    // empty piece would keep a loop like the one in readPieces running forever.
    EXPECT_FALSE(reader->readPiece(buffer, 1));
    EXPECT_FALSE(reader->readPiece(buffer, 0));
    // The stream is untouched by the refused reads.
    ASSERT_TRUE(reader->readPiece(buffer, 2));
    EXPECT_EQ(buffer[0], 'a');
    // The new reader must go on at the byte after 'a', so the place in the stream moves along with
    // the object. The old reader is not used after this.
    platform::TextFileReader moved = std::move(*reader);
    ASSERT_TRUE(moved.readPiece(buffer, 2));
    EXPECT_EQ(buffer[0], 'b');
}

// ---------------------------------------------------------------------------
// Private files
// ---------------------------------------------------------------------------

using platform::PrivateFileWriteError;

TEST(PrivateFile, WritesOwnerOnlyFileAndDirectoriesWhateverTheUmaskAndReadsItBack) {
    // The mask 0022 takes nothing from 0600 or 0700, but 0277 also strips the owner's write bit: a
    // file created with 0600 would end as 0400, and a directory created with 0700 as 0500, in
    // which its owner could create nothing. The expected modes thus cannot be left to the mode
    // given at creation.
    for (const mode_t mask : {mode_t{0022}, mode_t{0277}}) {
        // The trace prints the mask in decimal: 0022 appears as 18 and 0277 as 191.
        SCOPED_TRACE("umask " + std::to_string(mask));
        TemporaryDirectory directory;
        // Neither "config" nor "pellandra" exists yet, so the write has to create both levels.
        const auto path = directory / "config" / "pellandra" / "secret";
        std::string why;
        const mode_t previous = umask(mask);
        const PrivateFileWriteError written =
            platform::writePrivateFile(path.string(), "s3cret", false, why);
        // The mask belongs to the whole process. It is put back before the first ASSERT, which
        // could leave the test early and pass the mask on to whatever runs next.
        umask(previous);
        ASSERT_EQ(written, PrivateFileWriteError::None) << why;
        EXPECT_EQ(permissionsOf(path), 0600u);
        EXPECT_EQ(permissionsOf(directory / "config"), 0700u);
        EXPECT_EQ(permissionsOf(directory / "config" / "pellandra"), 0700u);
        // Nothing but the file is left beside it.
        EXPECT_EQ(namesIn(path.parent_path()), std::vector<std::string>{"secret"});

        std::string content;
        EXPECT_EQ(platform::readPrivateFile(path.string(), 64, content),
                  platform::PrivateFileError::None);
        EXPECT_EQ(content, "s3cret");
    }
}

TEST(PrivateFile, ReplacesOnlyWhenAskedWithANewFileInTheOldOnesPlace) {
    TemporaryDirectory directory;
    const auto path = directory / "secret";
    std::string why;
    ASSERT_EQ(platform::writePrivateFile(path.string(), "first", false, why),
              PrivateFileWriteError::None);
    EXPECT_EQ(platform::writePrivateFile(path.string(), "second", false, why),
              PrivateFileWriteError::Exists);
    EXPECT_EQ(readFile(path), "first");

    // A second name of the old file keeps the old content: the new one was
    // written aside and took the path, the old one was never cut short.
    fs::create_hard_link(path, directory / "old");
    // Both names share one file, so this loosens the mode under either name. The replacement must
    // come out as 0600 and not take over 0644.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(platform::writePrivateFile(path.string(), "second", true, why),
              PrivateFileWriteError::None)
        << why;
    EXPECT_EQ(readFile(path), "second");
    EXPECT_EQ(permissionsOf(path), 0600u);
    EXPECT_EQ(readFile(directory / "old"), "first");
    EXPECT_EQ(namesIn(directory.path()), (std::vector<std::string>{"old", "secret"}));
}

TEST(PrivateFile, RefusesLinksAndWhatIsNoRegularFile) {
    TemporaryDirectory directory;
    const auto victim = directory / "victim";
    writeFile(victim, "keep");
    fs::create_symlink(victim, directory / "link");
    // A check that follows links would report this name as free, and a write through it would
    // create "nowhere". The result must be Link, and "nowhere" must still be absent at the end.
    fs::create_symlink(directory / "nowhere", directory / "dangling");
    fs::create_directory(directory / "folder");
    ASSERT_EQ(mkfifo((directory / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string name;
        bool replace;
        PrivateFileWriteError expected;
    };
    // The table fixes which reason wins. A link is reported as Link whatever the flag says. For
    // the folder and the FIFO, a taken name is reason enough without replacement, so the answer is
    // Exists; their kind is reported, as NotRegular, once replacement is asked for.
    const Case cases[] = {
        {"link", false, PrivateFileWriteError::Link},
        {"link", true, PrivateFileWriteError::Link},
        {"dangling", false, PrivateFileWriteError::Link},
        {"dangling", true, PrivateFileWriteError::Link},
        {"folder", false, PrivateFileWriteError::Exists},
        {"folder", true, PrivateFileWriteError::NotRegular},
        {"fifo", false, PrivateFileWriteError::Exists},
        {"fifo", true, PrivateFileWriteError::NotRegular},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name + (testCase.replace ? " replaced" : ""));
        std::string why;
        EXPECT_EQ(platform::writePrivateFile((directory / testCase.name).string(), "new",
                                             testCase.replace, why),
                  testCase.expected);
    }
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_TRUE(fs::is_symlink(directory / "link"));
    EXPECT_FALSE(fs::exists(directory / "nowhere"));
    EXPECT_TRUE(fs::is_empty(directory / "folder"));
    EXPECT_EQ(namesIn(directory.path()),
              (std::vector<std::string>{"dangling", "fifo", "folder", "link", "victim"}));
}

TEST(PrivateFile, TellsWhichDirectoryCannotBeMade) {
    TemporaryDirectory directory;
    writeFile(directory / "plain", "x");
    std::string why;
    // "plain" is a file where a directory is needed. The message must name that component, the
    // first that cannot be made, and not "inner" below it.
    EXPECT_EQ(platform::writePrivateFile((directory / "plain" / "inner" / "secret").string(), "s",
                                         false, why),
              PrivateFileWriteError::NoDirectory);
    EXPECT_EQ(why, "cannot create the directory " + (directory / "plain").string() +
                       ": a file of that name is in the way");
    // The path ends in a slash, which leaves no file name to write. That counts as Unwritable and
    // not as a directory that could not be made.
    EXPECT_EQ(platform::writePrivateFile((directory / "dir/").string(), "s", false, why),
              PrivateFileWriteError::Unwritable);
}

// A write that fails midway (here at the file size limit) leaves the old
// file as it was and nothing of the new one.
TEST(PrivateFile, AWriteThatFailsLeavesNoPartOfTheNewFile) {
    TemporaryDirectory directory;
    const auto kept = directory / "kept";
    std::string why;
    ASSERT_EQ(platform::writePrivateFile(kept.string(), "old", false, why),
              PrivateFileWriteError::None);

    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Writing past the size limit raises SIGXFSZ, whose default action ends the process. With the
    // signal ignored, the write fails with an error that the code under test can report.
    const auto ignoredSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    // Lowers the soft limit and keeps the hard one, so the process can raise it again without
    // privilege. Of the 64 bytes written below, 8 fit, so a part of the new file can exist when
    // the failure comes.
    small.rlim_cur = 8;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string large(64, 'n');
    const PrivateFileWriteError replaced =
        platform::writePrivateFile(kept.string(), large, true, why);
    // The next call gets the same string, so the first reason is copied before it can be
    // overwritten.
    const std::string replacedWhy = why;
    const PrivateFileWriteError created =
        platform::writePrivateFile((directory / "new").string(), large, false, why);
    // The limit and the signal's handling apply to the whole process, so both are restored before
    // the checks, whose output might itself go to a file.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, ignoredSignal);

    EXPECT_EQ(replaced, PrivateFileWriteError::Unwritable);
    EXPECT_FALSE(replacedWhy.empty());
    EXPECT_EQ(created, PrivateFileWriteError::Unwritable);
    EXPECT_EQ(readFile(kept), "old");
    EXPECT_EQ(namesIn(directory.path()), std::vector<std::string>{"kept"});
}

TEST(PrivateFile, RefusesFilesOthersCouldSeeOrChange) {
    TemporaryDirectory directory;
    // Starts out filled, so the check below shows that a failed read empties the string and does
    // not merely leave it alone.
    std::string content = "stale";
    const auto missing = directory / "missing";
    EXPECT_EQ(platform::readPrivateFile(missing.string(), 64, content),
              platform::PrivateFileError::Missing);
    EXPECT_TRUE(content.empty());

    const auto open = directory / "open";
    writeFile(open, "x");
    // Each mode adds a single bit to 0600: read for the group, read for others, write for the
    // group, write for others, and execute for the group. One such bit is enough for a refusal.
    for (const mode_t mode : {0640, 0604, 0620, 0602, 0610}) {
        ASSERT_EQ(chmod(open.c_str(), mode), 0);
        EXPECT_EQ(platform::readPrivateFile(open.string(), 64, content),
                  platform::PrivateFileError::OpenToOthers)
            << std::oct << mode;
    }

    const auto target = directory / "target";
    writeFile(target, "x");
    // The target alone would pass as a private file, so NotRegular has to come from the link that
    // leads to it.
    chmod(target.c_str(), 0600);
    fs::create_symlink(target, directory / "link");
    EXPECT_EQ(platform::readPrivateFile((directory / "link").string(), 64, content),
              platform::PrivateFileError::NotRegular);
    fs::create_directory(directory / "folder");
    EXPECT_EQ(platform::readPrivateFile((directory / "folder").string(), 64, content),
              platform::PrivateFileError::NotRegular);

    const auto large = directory / "large";
    std::string why;
    // At 65 bytes the file is one over the limit of 64 and is refused whole, with no first part
    // handed back. The same file passes with a limit of 65, so the limit itself is still allowed.
    ASSERT_EQ(platform::writePrivateFile(large.string(), std::string(65, 'l'), false, why),
              PrivateFileWriteError::None);
    EXPECT_EQ(platform::readPrivateFile(large.string(), 64, content),
              platform::PrivateFileError::TooLarge);
    EXPECT_TRUE(content.empty());
    EXPECT_EQ(platform::readPrivateFile(large.string(), 65, content),
              platform::PrivateFileError::None);
    EXPECT_EQ(content.size(), 65u);
}

TEST(PrivateFile, RefusesAFileOfAnotherOwner) {
    if (!isSuperuser()) {
        GTEST_SKIP() << "only the superuser can give a file away";
    }
    TemporaryDirectory directory;
    const auto path = directory / "foreign";
    std::string why;
    ASSERT_EQ(platform::writePrivateFile(path.string(), "x", false, why),
              PrivateFileWriteError::None);
    // The mode stays 0600 from the write above, so the owner is the one thing wrong with the file,
    // for the read as for the replacement.
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    std::string content;
    EXPECT_EQ(platform::readPrivateFile(path.string(), 64, content),
              platform::PrivateFileError::WrongOwner);
    // Nor is it replaced.
    EXPECT_EQ(platform::writePrivateFile(path.string(), "mine", true, why),
              PrivateFileWriteError::WrongOwner);
    EXPECT_EQ(readFile(path), "x");
}

// ---------------------------------------------------------------------------
// Paths, system directory, environment
// ---------------------------------------------------------------------------

TEST(ProbePath, OnlyAbsenceAnswersNotFound) {
    TemporaryDirectory directory;
    writeFile(directory / "file", "x");
    auto probe = [](const fs::path &path) {
        return platform::probePath(platform::utf8ToUtf16(path.string()));
    };
    EXPECT_EQ(probe(directory / "file"), platform::PathProbe::Found);
    EXPECT_EQ(probe(directory.path()), platform::PathProbe::Found);
    EXPECT_EQ(probe(directory / "missing"), platform::PathProbe::NotFound);
    EXPECT_EQ(probe(directory / "missing" / "x"), platform::PathProbe::NotFound);
    EXPECT_EQ(probe(directory / "file" / "x"), platform::PathProbe::NotFound); // ENOTDIR
    fs::create_symlink(directory / "missing", directory / "dangling");
    // The probe follows links: the link is there, but its target is not, and that counts as
    // absent.
    EXPECT_EQ(probe(directory / "dangling"), platform::PathProbe::NotFound);
    EXPECT_EQ(platform::probePath(u""), platform::PathProbe::NotFound);
}

TEST(ProbePath, APlaceThatCannotBeExaminedCountsAsFound) {
    if (isSuperuser()) {
        GTEST_SKIP() << "the superuser may examine every place";
    }
    TemporaryDirectory directory;
    auto probe = [](const fs::path &path) {
        return platform::probePath(platform::utf8ToUtf16(path.string()));
    };
    fs::create_directory(directory / "closed");
    writeFile(directory / "closed" / "inside", "x");
    // Without search permission a lookup inside the directory fails with EACCES, whether the name
    // exists or not. The caller cannot tell the two apart, so both must answer Found.
    ASSERT_EQ(chmod((directory / "closed").c_str(), 0), 0);
    EXPECT_EQ(probe(directory / "closed" / "inside"), platform::PathProbe::Found);
    EXPECT_EQ(probe(directory / "closed" / "other"), platform::PathProbe::Found);
    // The owner needs these permissions back to remove "inside" when the temporary directory is
    // cleared away.
    chmod((directory / "closed").c_str(), 0700);
}

struct SystemDirectoryCase {
    const char *windir; // nullptr: unset
    const char *expected;
};

TEST(SystemDirectory, WindirWhenAbsoluteElseEtc) {
    // Trailing slashes are dropped, so "/opt/windows//" gives "/opt/windows", but the root keeps
    // its only one. A drive path does not begin with a slash and so counts as relative here, which
    // leads to "/etc" just as an empty or unset variable does.
    const SystemDirectoryCase cases[] = {
        {"/opt/windows", "/opt/windows"},
        {"/opt/windows//", "/opt/windows"},
        {"/", "/"},
        {"relative/windows", "/etc"},
        {"C:\\Windows", "/etc"},
        {"", "/etc"},
        {nullptr, "/etc"},
    };
    for (const SystemDirectoryCase &c : cases) {
        ScopedEnvironment windir("WINDIR", c.windir);
        EXPECT_EQ(platform::systemConfigurationDirectoryNarrow(),
                  std::optional<std::string>(c.expected))
            << (c.windir ? c.windir : "(unset)");
        // The UTF-16 form must agree with the narrow one for the same environment.
        EXPECT_EQ(platform::systemConfigurationDirectory(),
                  std::optional<std::u16string>(platform::utf8ToUtf16(c.expected)));
    }
}

TEST(UserConfigDirectory, XdgWhenAbsoluteElseHomeConfig) {
    {
        ScopedEnvironment xdg("XDG_CONFIG_HOME", "/srv/config");
        EXPECT_EQ(platform::userConfigDirectory(), std::optional<std::string>("/srv/config"));
    }
    // A relative value is passed over and not resolved against the working directory. HOME is set
    // as well, since the fallback is built from it.
    ScopedEnvironment xdg("XDG_CONFIG_HOME", "relative");
    ScopedEnvironment home("HOME", "/home/someone");
    EXPECT_EQ(platform::userConfigDirectory(), std::optional<std::string>("/home/someone/.config"));
}

TEST(EnvironmentVariable, SetAndUnset) {
    {
        ScopedEnvironment set("PELLANDRA_TEST_VARIABLE", "value");
        EXPECT_EQ(platform::environmentVariable("PELLANDRA_TEST_VARIABLE"),
                  std::optional<std::string>("value"));
    }
    // The variable is gone again once the block has ended. This assumes that the test was not
    // started with it set.
    EXPECT_FALSE(platform::environmentVariable("PELLANDRA_TEST_VARIABLE"));
}

TEST(ExecutablePath, NamesTheRunningProgram) {
    const std::optional<std::u16string> path = platform::executablePath();
    ASSERT_TRUE(path);
    const fs::path narrow = platform::utf16ToUtf8(*path);
    EXPECT_TRUE(narrow.is_absolute());
    // This is the name of the test's own binary, so renaming that program means changing it here
    // too.
    EXPECT_EQ(narrow.filename(), "platform_files_test");
}

// ---------------------------------------------------------------------------
// Time, clocks and ids
// ---------------------------------------------------------------------------

struct LocalTimeCase {
    const char *zone;
    std::int64_t instant;
    platform::CalendarTime expected;
};

TEST(LocalTime, FollowsTheZoneOfTheEnvironment) {
    // The sign in a POSIX zone string runs against common usage: "XYZ-3" is three hours ahead of
    // UTC, so instant 0 falls at 03:00, while "XYZ+5" is five behind and gives 19:00 on the last
    // day of 1969. The instant 1551794829 is 14:07:09 UTC on 5 March 2019. Months count from 1 and
    // years are written in full, unlike in struct tm.
    const LocalTimeCase cases[] = {
        {"UTC0", 1551794829, {2019, 3, 5, 14, 7, 9}},
        {"XYZ-3", 0, {1970, 1, 1, 3, 0, 0}},
        {"XYZ+5", 0, {1969, 12, 31, 19, 0, 0}},
        // Central European time: winter +1, summer +2.
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1551794829, {2019, 3, 5, 15, 7, 9}},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1562335629, {2019, 7, 5, 16, 7, 9}},
    };
    for (const LocalTimeCase &c : cases) {
        // The zone changes between cases within one process, so the conversion must read TZ anew
        // each time and not keep the zone of its first call.
        ScopedEnvironment zone("TZ", c.zone);
        const std::optional<platform::CalendarTime> local = platform::toLocalTime(c.instant);
        ASSERT_TRUE(local) << c.zone;
        // As arrays, the six fields are compared by one expectation and printed together when they
        // differ.
        const std::array<int, 6> actual = {local->year, local->month,  local->day,
                                           local->hour, local->minute, local->second};
        const std::array<int, 6> expected = {c.expected.year, c.expected.month,  c.expected.day,
                                             c.expected.hour, c.expected.minute, c.expected.second};
        EXPECT_EQ(actual, expected) << c.zone << " " << c.instant;
    }
}

TEST(Clocks, UnixTimeAndTickCountAdvance) {
    const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t now = platform::currentUnixTime();
    EXPECT_GE(now, before);
    // std::time may read a coarser clock, up to a tick behind.
    EXPECT_LE(now, static_cast<std::int64_t>(std::time(nullptr)) + 1);

    const std::uint32_t start = platform::tickCount();
    platform::sleepMilliseconds(30);
    // Unsigned subtraction stays right when the counter wraps: from 4294967290 to 24 the
    // difference is 30.
    const std::uint32_t elapsed = platform::tickCount() - start;
    EXPECT_GE(elapsed, 30u);
    // The bound is wide enough for a busy machine, yet a counter in microseconds would reach 30000
    // in this sleep and fail.
    EXPECT_LT(elapsed, 30000u);
}

TEST(Ids, ProcessAndThreadIds) {
    EXPECT_EQ(platform::processId(), static_cast<std::int32_t>(getpid()));
    EXPECT_EQ(platform::threadId(), static_cast<std::int32_t>(syscall(SYS_gettid)));
    std::int32_t other = 0;
    std::int32_t expected = 0;
    // Both variables are written in the thread and read only after join, which orders the accesses
    // without a lock.
    std::thread thread([&] {
        other = platform::threadId();
        expected = static_cast<std::int32_t>(syscall(SYS_gettid));
    });
    thread.join();
    EXPECT_EQ(other, expected);
    // An id remembered once for the whole process, and not for each thread, would fail here or in
    // the comparison above.
    EXPECT_NE(other, platform::threadId());
}

TEST(SecureRandom, FillsLargeBuffers) {
    std::vector<std::uint8_t> first(4096, 0);
    std::vector<std::uint8_t> second(4096, 0);
    ASSERT_TRUE(platform::secureRandomBytes(first));
    ASSERT_TRUE(platform::secureRandomBytes(second));
    // Two random buffers of this size are equal by chance once in 2 to the power of 32768, so
    // equality means that they were not filled at random.
    EXPECT_NE(first, second);
    // The last bytes were filled too, not only a first chunk.
    EXPECT_NE(std::vector<std::uint8_t>(first.end() - 64, first.end()),
              std::vector<std::uint8_t>(64, 0));
    // A request for no bytes has nothing to fill and counts as a success.
    EXPECT_TRUE(platform::secureRandomBytes({}));
}

} // namespace
