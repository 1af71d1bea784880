// The configuration reader: headers, keys, comments, quotes and the bounded
// pieces in which lines are read.
#include "log/Configure.h"
#include "log/IniReader.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using pellandra::readIniString;
using pellandra::test::TemporaryDirectory;
using pellandra::test::writeFile;

constexpr int found = pellandra::iniValueFound;
constexpr int noSection = pellandra::iniSectionMissing;
constexpr int noKey = pellandra::iniKeyMissing;

// The two keys as the configuration reads them, with their destination sizes.
constexpr int logFileSize = 256;
// The size includes the terminator and also bounds each piece read in search of a key. Here 16
// leaves pieces of 15 characters, and "Log Level=" takes 10 of them, so 5 remain for the value.
// For the file name 256 leaves 255, "Log File=" takes 9, and 246 remain. Changing either size, or
// the length of a key, shifts the cut values expected in the table.
constexpr int logLevelSize = 16;

// One file and one lookup in it. The section asked for is the same in every case, so it is no
// field.
struct ReadCase {
    const char *name;
    // A std::string, since many rows join it from header, bom and repeated().
    std::string fileText;
    const char *key;
    // Counts the terminator; it sets both the buffer the test allocates and the size the reader is
    // told.
    int destinationSize;
    std::string expectedValue;
    int expectedResult;
};

// GoogleTest finds this function through the namespace of ReadCase, so it must stay beside the
// type. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const ReadCase &c, std::ostream *out) {
    *out << c.name;
}

// Carries only the parameter type; the cases share no state through it.
class IniReaderCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniReaderCases, ReadsValueAndResult) {
    const ReadCase &c = GetParam();
    // A directory for each case, so that a lookup reads only the file written for it.
    TemporaryDirectory directory;
    const std::string path = (directory / "ZOVPellandra.ini").string();
    writeFile(path, c.fileText);

    // Filled with 'x' so that an untouched buffer shows: if the reader failed without writing, the
    // comparison with "" below would see sixteen or more x's instead of an empty string.
    std::string destination(static_cast<std::size_t>(c.destinationSize), 'x');
    const int result =
        readIniString("ZOVPellandra", c.key, destination.data(), c.destinationSize, path.c_str());
    EXPECT_EQ(result, c.expectedResult);
    // Going through c_str() cuts the text at the first terminator. The destination itself still
    // has its full 16 or 256 characters, so comparing it directly would also compare what lies
    // behind the value.
    EXPECT_EQ(std::string(destination.c_str()), c.expectedValue);
}

// These strings must be defined above readCases: objects of one file that need code to run at
// startup are initialised in the order of their definitions, and the table copies from them.
const std::string header = "[ZOVPellandra]\n";
// A hexadecimal escape takes in every hexadecimal digit that follows it, so the mark is a string
// of its own and is joined with +. Written in one literal, "\xBF" followed by "5" would be read as
// a single, longer escape.
const std::string bom = "\xEF\xBB\xBF";

std::string repeated(char byte, std::size_t count) {
    return std::string(count, byte);
}

// Repeat counts are chosen to fill whole pieces. With a destination of 16, fifteen x's are exactly
// one piece, so "Log Level=7" begins the next one and is taken as a key; one x more or less would
// hide it. Headers are looked for in longer pieces than that: the indented header with trailing
// white space has 20 characters and is still found.
const ReadCase readCases[] = {
    // Header forms.
    {"PlainHeader", header + "Log Level=5\n", "Log Level", logLevelSize, "5", found},
    {"HeaderWithBlanksAndLowerCase", "[ zovpellandra ]\nLog Level=5\n", "Log Level", logLevelSize,
     "5", found},
    {"IndentedHeaderWithTrailingWhiteSpace", " \t[ZOVPellandra] \t\r\nLog Level=5\n", "Log Level",
     logLevelSize, "5", found},
    {"CommentAfterHeaderMakesNoHeader", "[ZOVPellandra] ; main\nLog Level=5\n", "Log Level",
     logLevelSize, "", noSection},
    {"LongerSectionNameDiffers", "[ZOVPellandraX]\nLog Level=5\n", "Log Level", logLevelSize, "",
     noSection},
    {"UnclosedHeader", "[ZOVPellandra\nLog Level=5\n", "Log Level", logLevelSize, "", noSection},
    {"EmptyBracketsEndTheSection", header + "[]\nLog Level=5\n", "Log Level", logLevelSize, "",
     noKey},
    {"BlankBracketsEndTheSection", header + "[   ]\nLog Level=5\n", "Log Level", logLevelSize, "",
     noKey},
    {"EmptyFile", "", "Log Level", logLevelSize, "", noSection},

    // A UTF-8 byte order mark, as editors of Windows save one: skipped once at
    // the very start of the file, text like any other bytes elsewhere.
    {"ByteOrderMarkThenHeader", bom + header + "Log Level=5\n", "Log Level", logLevelSize, "5",
     found},
    {"ByteOrderMarkThenWindowsLineEnds", bom + "[ZOVPellandra]\r\nLog File=C:\\ipc.log\r\n",
     "Log File", logFileSize, "C:\\ipc.log", found},
    {"ByteOrderMarkThenBlankLine", bom + "\n" + header + "Log Level=5\n", "Log Level", logLevelSize,
     "5", found},
    {"ByteOrderMarkThenIndentedHeader", bom + "  [ZOVPellandra]\nLog Level=5\n", "Log Level",
     logLevelSize, "5", found},
    {"ByteOrderMarkOnly", bom, "Log Level", logLevelSize, "", noSection},
    {"TwoByteOrderMarks", bom + bom + header + "Log Level=5\n", "Log Level", logLevelSize, "",
     noSection},
    {"ByteOrderMarkOnTheSecondLine", "\n" + bom + header + "Log Level=5\n", "Log Level",
     logLevelSize, "", noSection},
    {"ByteOrderMarkInsideTheHeader", "[ZOV" + bom + "Pellandra]\nLog Level=5\n", "Log Level",
     logLevelSize, "", noSection},
    {"ByteOrderMarkBeforeTheKey", header + bom + "Log Level=5\n", "Log Level", logLevelSize, "",
     noKey},
    {"ByteOrderMarkInsideTheValue", header + "Log Level=" + bom + "5\n", "Log Level", logLevelSize,
     bom + "5", found},
    {"PartOfAByteOrderMark", "\xEF\xBB" + header + "Log Level=5\n", "Log Level", logLevelSize, "",
     noSection},
    // The pieces of a file with the mark are those of the same file without it.
    {"ByteOrderMarkKeepsThePieces",
     bom + ";" + repeated('c', 254) + "[ZOVPellandra]\nLog Level=6\n", "Log Level", logLevelSize,
     "6", found},

    // Key forms.
    {"LowerCaseKey", header + "log level=5\n", "Log Level", logLevelSize, "5", found},
    {"IndentedKey", header + "   \tLog Level=5\n", "Log Level", logLevelSize, "5", found},
    {"BlankBeforeEqualsIsAnotherKey", header + "Log Level =5\n", "Log Level", logLevelSize, "",
     noKey},
    {"SemicolonComment", header + ";Log Level=5\n", "Log Level", logLevelSize, "", noKey},
    {"IndentedSemicolonComment", header + "  ; Log Level=5\n", "Log Level", logLevelSize, "",
     noKey},
    {"ByteAbove127IsNoWhiteSpace", header + "\xA0Log Level=5\n", "Log Level", logLevelSize, "",
     noKey},
    {"FirstLineWithTheKeyWins", header + "Log Level=3\nLog Level=5\n", "Log Level", logLevelSize,
     "3", found},
    {"OtherLinesAreSkipped", header + "garbage\n\nLog File=/x\nLog Level=4\n", "Log Level",
     logLevelSize, "4", found},
    {"LastLineWithoutLineFeed", header + "Log Level=5", "Log Level", logLevelSize, "5", found},
    // The comment stays in the value as far as the piece reaches; the number reads 5.
    {"TrailingCommentStaysInValue", header + "Log Level=5 ; debug\n", "Log Level", logLevelSize,
     "5 ; d", found},
    {"TrailingCommentInFileValue", header + "Log File=/tmp/a.log ; debug\n", "Log File",
     logFileSize, "/tmp/a.log ; debug", found},
    {"EmptyValue", header + "Log File=\n", "Log File", logFileSize, "", found},

    // Where a key belongs.
    {"KeyBeforeFirstHeader", "Log Level=5\n" + header, "Log Level", logLevelSize, "", noKey},
    {"KeyInAnotherSection", "[Other]\nLog Level=5\n" + header + "Log File=/x\n", "Log Level",
     logLevelSize, "", noKey},
    {"OnlyFirstOfDuplicateSectionsIsSearched", header + "Log File=/x\n" + header + "Log Level=5\n",
     "Log Level", logLevelSize, "", noKey},
    {"NextHeaderEndsTheSection", header + "[Next]\nLog Level=5\n", "Log Level", logLevelSize, "",
     noKey},

    // Quotes.
    {"DoubleQuotesGoWithWhatFollows", header + "Log File=  \"/var/log/a b.log\" ; x\n", "Log File",
     logFileSize, "/var/log/a b.log", found},
    {"SingleQuotes", header + "Log File='/tmp/q.log'\n", "Log File", logFileSize, "/tmp/q.log",
     found},
    {"LastQuoteCloses", header + "Log File=\"a\"b\"c\n", "Log File", logFileSize, "a\"b", found},
    {"OpeningQuoteOnly", header + "Log File=\"/tmp/open.log\n", "Log File", logFileSize,
     "\"/tmp/open.log", found},
    {"LoneQuote", header + "Log File=\"\n", "Log File", logFileSize, "\"", found},
    {"EmptyQuotes", header + "Log File=\"\"\n", "Log File", logFileSize, "", found},
    {"UnquotedKeepsBlanksAndComment", header + "Log File=  /tmp/a.log ; old\n", "Log File",
     logFileSize, "  /tmp/a.log ; old", found},
    {"QuotedLevel", header + "Log Level='5'\n", "Log Level", logLevelSize, "5", found},

    // Line ends.
    {"CarriageReturnLineFeed", "[ZOVPellandra]\r\nLog File=/tmp/crlf.log\r\n", "Log File",
     logFileSize, "/tmp/crlf.log", found},
    {"CarriageReturnsBeforeLineEndGo", header + "Log File=/tmp/a.log\r\r\n", "Log File",
     logFileSize, "/tmp/a.log", found},
    {"LoneCarriageReturnInsideStays", header + "Log File=a\rb\n", "Log File", logFileSize, "a\rb",
     found},

    // Piece sizes: a level value has five characters at most, a file value 246.
    {"LevelCutToFiveCharacters", header + "Log Level=123456\n", "Log Level", logLevelSize, "12345",
     found},
    {"FiveBlanksLeaveNoDigit", header + "Log Level=     5\n", "Log Level", logLevelSize, "     ",
     found},
    {"FileValueCutAt246", header + "Log File=" + repeated('f', 300) + "\n", "Log File", logFileSize,
     repeated('f', 246), found},
    {"RestOfLongLineIsFurtherPieces", header + repeated('x', 15) + "Log Level=7\n", "Log Level",
     logLevelSize, "7", found},
    {"RestOfLongLineCanBeAHeader", ";" + repeated('c', 254) + "[ZOVPellandra]\nLog Level=6\n",
     "Log Level", logLevelSize, "6", found},
    {"LongLineBeforeHeaderIsSkipped", repeated('z', 600) + "\n" + header + "Log Level=2\n",
     "Log Level", logLevelSize, "2", found},
};

// The row's name becomes the end of the test's name, as in
// File/IniReaderCases.ReadsValueAndResult/PlainHeader. Names must therefore be unique and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(File, IniReaderCases, ::testing::ValuesIn(readCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(IniReader, FileThatCannotBeOpenedGives101) {
    TemporaryDirectory directory;
    char destination[16] = "unchanged";
    const std::string missing = (directory / "missing.ini").string();
    EXPECT_EQ(readIniString("ZOVPellandra", "Log Level", destination, 16, missing.c_str()),
              pellandra::iniFileUnreadable);
    // A directory of that name exists but is no file to read.
    std::filesystem::create_directory(directory / "ZOVPellandra.ini");
    // On Linux a directory can be opened for reading and only the read from it fails, so this case
    // can reach further into the reader than the missing file does.
    const std::string folder = (directory / "ZOVPellandra.ini").string();
    EXPECT_EQ(readIniString("ZOVPellandra", "Log Level", destination, 16, folder.c_str()),
              pellandra::iniFileUnreadable);
    // No path at all counts as an unreadable file too.
    EXPECT_EQ(readIniString("ZOVPellandra", "Log Level", destination, 16, nullptr),
              pellandra::iniFileUnreadable);
}

TEST(IniReader, UnreadableFileGives101) {
#ifdef _WIN32
    // The skip returns from the test, but the lines below are still compiled on Windows, which is
    // why chmod has a condition of its own.
    GTEST_SKIP() << "file modes are POSIX's; on Windows a file that cannot be opened is a "
                    "directory of the name (LogStartup)";
#else
    // Mode 0 does not keep the superuser out, so the lookup would succeed there and the
    // expectation would fail.
    if (geteuid() == 0) {
        GTEST_SKIP() << "the superuser reads every file";
    }
#endif
    TemporaryDirectory directory;
    const std::string path = (directory / "ZOVPellandra.ini").string();
    // Section and key are both present, so only the refused access can keep the value from being
    // found.
    writeFile(path, header + "Log Level=5\n");
#ifndef _WIN32
    // An assertion, not an expectation: were the mode left as it was, the lookup below would find
    // the value and the failure would wrongly point at the reader.
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
#endif
    char destination[16] = {};
    EXPECT_EQ(readIniString("ZOVPellandra", "Log Level", destination, 16, path.c_str()),
              pellandra::iniFileUnreadable);
}

// A bounded line read with room for the terminator alone takes no byte from the file, so a loop
// that waits for the end of the file would never get there. Sizes 1 and 0 must both come back with
// a result.
TEST(IniReader, TinyDestinationNeverLoops) {
    TemporaryDirectory directory;
    const std::string path = (directory / "ZOVPellandra.ini").string();
    writeFile(path, header + "Log Level=5\n");
    // One byte holds only the terminator: no piece can be read, the key is missing.
    char destination[1] = {'x'};
    EXPECT_EQ(readIniString("ZOVPellandra", "Log Level", destination, 1, path.c_str()), noKey);
    EXPECT_EQ(destination[0], '\0');
    // Size 0 leaves no room even for the terminator.
    EXPECT_EQ(readIniString("ZOVPellandra", "Log Level", destination, 0, path.c_str()), noKey);
}

struct HeaderCase {
    // With or without its line feed, since the last line of a file may lack one.
    const char *piece;
    const char *name; // nullptr: any header
    bool expected;
};

// A null name accepts every well-formed header, even "[]", which is how empty brackets can end a
// section. An empty name is no such wildcard and does not match "[]" either. Blanks just inside
// the brackets are dropped and inner ones stay, so "[ a b ]" matches "a b".
TEST(IniReader, HeaderTest) {
    const HeaderCase cases[] = {
        {"[ZOVPellandra]\n", "zovpellandra", true},
        {"[ZOVPellandra]", nullptr, true},
        {"[]\n", nullptr, true},
        {"[ \t]\n", nullptr, true},
        {"[ \t]\n", "", false},
        {"[]", "", false},
        {"[\n", nullptr, false},
        {"]\n", nullptr, false},
        {"x[a]\n", nullptr, false},
        {"[a] b\n", nullptr, false},
        {"[ a b ]\n", "a b", true},
        {"", nullptr, false},
    };
    for (const HeaderCase &c : cases) {
        // Streaming a null character pointer is undefined, so the message puts "(any)" in its
        // place.
        EXPECT_EQ(pellandra::isIniSection(c.piece, c.name), c.expected)
            << "piece '" << c.piece << "' name " << (c.name ? c.name : "(any)");
    }
}

struct LevelCase {
    const char *text;
    std::int32_t expected;
};

// White space before the number is skipped, a sign counts only directly before a digit, and
// reading stops at the first other character: " \t7x" gives 7 and "- 4" gives 0. Numbers beyond 32
// bits stop at the nearest limit instead of wrapping. Text without a number gives 0, the same as a
// written 0, so a value cut down to five blanks reads as level 0.
TEST(LogLevelText, ReadsLeadingDecimalNumber) {
    const LevelCase cases[] = {
        {"5", 5},
        {"5 ; debug", 5},
        {"12345", 12345},
        {"     ", 0},
        {"", 0},
        {"abc", 0},
        {" \t7x", 7},
        {"-3", -3},
        {"+4", 4},
        {"- 4", 0},
        {"99999999999", 2147483647},
        {"-99999999999", -2147483647 - 1},
    };
    for (const LevelCase &c : cases) {
        EXPECT_EQ(pellandra::parseLogLevel(c.text), c.expected) << "text '" << c.text << "'";
    }
    // Kept out of the table because the loop streams each text into its failure message, which a
    // null pointer does not allow.
    EXPECT_EQ(pellandra::parseLogLevel(nullptr), 0);
}

} // namespace
