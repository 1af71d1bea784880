// The log front end (tagged lines, fault reports, per-thread line buffers) and
// the shared text operations.
#include "Tool/Log.h"
#include "Tool/Text.h"
#include "log/Writer.h"
#include "platform/platform.h"
#include "support/CapturedLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace pellandra;

namespace {

// The front end switched on into a file of a temporary folder, as a successful
// start-up would do; off again afterwards.
class FrontEndLog : public ::testing::Test {
  protected:
    // The texts handed to the writer, without the writer's own prefix and line end.
    std::vector<std::string> lines() const { return log_.lines(); }

    // GoogleTest builds a fresh fixture for each test, so the lines of one test do not show up in
    // another and a test may index its captured lines from 0.
    test::CapturedLog log_;
};

TEST_F(FrontEndLog, ComposesTaggedLines) {
    struct Case {
        std::function<void()> log;
        std::string expected;
    };
    // The lambdas below capture both wide texts by reference, so the texts must live until the
    // loop has run the last call. An empty wide text and a null one give the same line.
    const WideText emptyWide;
    const WideText wide = u"C:/\u00e9t\u00e9";
    // Null heads and data count as empty text, so logNormal(nullptr, nullptr) leaves just the tag
    // and a blank. The last case passes a view of 8 characters, "cut", a zero byte and "here", and
    // expects the text to end at the zero byte.
    const std::vector<Case> cases = {
        {[] { logNormal("Log state: ", "Enable"); }, "[PellandraIPC][Normal] Log state: Enable"},
        {[] { logNormal(nullptr, nullptr); }, "[PellandraIPC][Normal] "},
        {[] { logError("", "Memory allocate fail"); },
         "[PellandraIPC][Error] Memory allocate fail"},
        {[] { logWarning("[demo] ", "Message receiver does not exist"); },
         "[PellandraIPC][Warning] [demo] Message receiver does not exist"},
        {[] { logNormalWide("Find: ", nullptr); }, "[PellandraIPC][Normal] Find: "},
        {[&] { logNormalWide("Find: ", &emptyWide); }, "[PellandraIPC][Normal] Find: "},
        {[&] { logNormalWide("Find: ", &wide); },
         "[PellandraIPC][Normal] Find: C:/\xc3\xa9t\xc3\xa9"},
        {[] { logInitErrorCode(101); }, "[PellandraIPC][Normal] Init log error code: 101"},
        {[] { logChannelNumber("chan", "[%s] Send_State: ", 0); },
         "[PellandraIPC][Warning] [chan] Send_State: 0"},
        {[] { logChannelNumber("demo", "[%s] nn_send strlen: ", -301); },
         "[PellandraIPC][Warning] [demo] nn_send strlen: -301"},
        {[] { logChannelLine(logNormal, "demo", "[%s] Receive To: ", "demo"); },
         "[PellandraIPC][Normal] [demo] Receive To: demo"},
        {[] { logChannelLine(logWarning, "demo", "[%s] Message: ", nullptr); },
         "[PellandraIPC][Warning] [demo] Message: "},
        {[] { logCutLine(logWarning, "IPC channel: ", std::string_view("cut\0here", 8)); },
         "[PellandraIPC][Warning] IPC channel: cut"},
    };
    for (const auto &c : cases) {
        c.log();
    }
    const auto written = lines();
    ASSERT_EQ(written.size(), cases.size());
    for (std::size_t index = 0; index < cases.size(); ++index) {
        EXPECT_EQ(written[index], cases[index].expected) << "case " << index;
    }
}

TEST_F(FrontEndLog, FaultReportsNameTheReportingStatement) {
    // __LINE__ + 1 names the line of the statement that follows, so the constant and its report
    // must stay on neighbouring lines; a line put between them would make the expected number
    // wrong.
    const int allocationLine = __LINE__ + 1;
    reportAllocationFailure();
    const int parameterLine = __LINE__ + 1;
    reportNullParameter("inputMutexLock");
    const auto written = lines();
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0], "[PellandraIPC][Error] Memory allocate fail");
    EXPECT_EQ(written[1], "[PellandraIPC][Error] [Safe Line] Safe at " +
                              std::to_string(allocationLine) + " lines in log_front_test.cpp");
    EXPECT_EQ(written[2], "[PellandraIPC][Warning] Parameter inputMutexLock is null at "
                          "log_front_test.cpp " +
                              std::to_string(parameterLine));
}

TEST_F(FrontEndLog, DisabledLogWritesNothing) {
    switchLog(false);
    logNormal("a", "b");
    logChannelNumber("demo", "[%s] ", 3);
    logChannelLine(logWarning, "demo", "[%s] ", "data");
    logCutLine(logWarning, "message ", "data");
    reportAllocationFailure();
    reportNullParameter("input");
    // The missing file shows that none of the six calls reached the writer. It also requires that
    // setting up the capture does not create the file by itself.
    EXPECT_FALSE(std::filesystem::exists(log_.file()));
}

TEST_F(FrontEndLog, FormattingIsCutAtTheBufferEnd) {
    // At 700 letters the name is longer than either cut. In the first line the closing bracket and
    // " IPC channel: " are lost with the rest of the head and the data follows directly: 510 + 511
    // gives the 1021 letters expected.
    const std::string longChannel(700, 'c');
    // Head and data are cut at 511 bytes each: "[" and 510 of the name,
    // then 511 of the name.
    logChannelLine(logNormal, longChannel.c_str(), "[%s] IPC channel: ", longChannel);
    logCutLine(logNormal, "", longChannel);
    const auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], "[PellandraIPC][Normal] [" + std::string(1021, 'c'));
    EXPECT_EQ(written[1], "[PellandraIPC][Normal] " + std::string(textBufferSize - 1, 'c'));
}

// A thread logs its own channel name both in the head and as the data. If two threads wrote into
// one buffer, a line could carry the name of one and the data of the other. The order of the
// threads' lines is left open.
TEST_F(FrontEndLog, ThreadsNeverShareLineBuffers) {
    constexpr int threadCount = 8;
    constexpr int linesPerThread = 200;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < threadCount; ++thread) {
        threads.emplace_back([thread] {
            const std::string channel = "channel" + std::to_string(thread);
            for (int line = 0; line < linesPerThread; ++line) {
                logChannelLine(logNormal, channel.c_str(), "[%s] value: ", channel);
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    const auto written = lines();
    ASSERT_EQ(written.size(), static_cast<std::size_t>(threadCount * linesPerThread));
    for (const auto &line : written) {
        // In "[PellandraIPC][Normal] [channel3] value: channel3" the first "] [" with a blank
        // stands after the level, and adding 3 lands on the c of the name. "] value: " has 9
        // characters, so close + 9 is where the data begins.
        const auto open = line.find("] [") + 3;
        const auto close = line.find("] value: ");
        ASSERT_NE(close, std::string::npos) << line;
        EXPECT_EQ(line.substr(open, close - open), line.substr(close + 9)) << line;
    }
}

TEST(TextOperations, Allocation) {
    EXPECT_EQ(safeAlloc(0), nullptr);
    // 2147483648 is 2^31, one past the largest signed 32-bit number. It is refused with null just
    // as zero is, so a caller must check the result before using it.
    EXPECT_EQ(safeAlloc(2147483648u), nullptr);
    OwnedText block = safeAlloc(64);
    ASSERT_NE(block, nullptr);
    for (int index = 0; index < 64; ++index) {
        EXPECT_EQ(block.get()[index], '\0');
    }
    EXPECT_EQ(duplicateText(static_cast<const char *>(nullptr)), nullptr);
    EXPECT_STREQ(duplicateText("copy").get(), "copy");
    EXPECT_STREQ(duplicateText("").get(), "");
}

TEST(TextOperations, RightAlignment) {
    struct Case {
        const char *text;
        const char *aligned;
    };
    // The width is 16. "abc" gets 13 blanks in front, a text of exactly 16 characters stays as it
    // is, and the 18 characters of the last case lose their first two, since the end is kept.
    const Case cases[] = {
        {"abc", "             abc"},
        {"", "                "},
        {"0123456789abcdef", "0123456789abcdef"},
        {"0123456789abcdefXY", "23456789abcdefXY"},
    };
    for (const auto &c : cases) {
        OwnedText aligned = rightAlignText(c.text);
        ASSERT_NE(aligned, nullptr);
        EXPECT_STREQ(aligned.get(), c.aligned) << c.text;
    }
    EXPECT_EQ(rightAlignText(nullptr), nullptr);
}

// The two directions differ on empty text: UTF-8 "" becomes a wide text that is present and empty,
// but an empty wide text becomes null, the same as an absent one.
TEST(TextOperations, WideConversionsOfAbsentAndEmptyTexts) {
    EXPECT_FALSE(utf8ToWide(nullptr).has_value());
    ASSERT_TRUE(utf8ToWide("").has_value());
    EXPECT_TRUE(utf8ToWide("")->empty());
    const WideText empty;
    EXPECT_EQ(wideToUtf8(&empty), nullptr);
    EXPECT_EQ(wideToUtf8(nullptr), nullptr);
    EXPECT_FALSE(duplicateWideText(nullptr).has_value());
    const WideText name = u"user1_lock";
    EXPECT_EQ(duplicateWideText(&name).value(), name);
}

TEST(TextOperations, Utf8ToUtf16ReplacesEachInvalidSequence) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    // A literal is split after \xff because a hex escape takes in all hex digits that follow:
    // "\xffb" would be one number. E2 82 before x is one broken start and gives one U+FFFD, while
    // A0 cannot follow ED, so ED A0 80 gives three.
    const Case cases[] = {
        {"demo", u"demo"},
        {"\xc3\xa9", u"\u00e9"},
        {"\xe2\x82\xac", u"\u20ac"},
        {"\xf0\x9f\x98\x80", u"\U0001F600"},
        {"a\xff"
         "b",
         u"a\uFFFDb"},
        {"\xc3", u"\uFFFD"}, // truncated at the end
        {"\xe2\x82"
         "x",
         u"\uFFFDx"},                            // one replacement for the maximal subpart
        {"\xc0\xaf", u"\uFFFD\uFFFD"},           // overlong form
        {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"}, // encoded surrogate
        {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {"\x80\x80", u"\uFFFD\uFFFD"},                     // stray continuation bytes
        {"\xe0\x9f\xbf", u"\uFFFD\uFFFD\uFFFD"},           // overlong three-byte form
        {"\xe0\xa0\x80\xef\xbf\xbf", u"\u0800\uFFFF"},     // the ends of three bytes
        {"\xf4\x8f\xbf\xbf", u"\U0010FFFF"},               // the last code point
    };
    for (const auto &c : cases) {
        // The validity check after this one takes a U+FFFD in the expected text for a replacement.
        // The valid bytes EF BF BD would break that, so no case with them may join this table.
        EXPECT_EQ(platform::utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
        // The one rule of valid UTF-8: valid exactly where nothing is replaced.
        EXPECT_EQ(platform::isValidUtf8(c.utf8), c.utf16.find(u'\uFFFD') == std::u16string::npos)
            << c.utf8;
    }
}

TEST(TextOperations, Utf16ToUtf8RoundTripsAndReplacesUnpairedSurrogates) {
    struct Case {
        std::u16string utf16;
        std::string utf8;
        std::optional<std::size_t> unpaired; // where the first unpaired surrogate stands
    };
    // Positions count UTF-16 units, not code points: in D83D DE00 DE00 the pair takes units 0 and
    // 1, so the stray low surrogate stands at 2. DE00 before D83D is the wrong order and leaves
    // two strays, of which the first is reported.
    const Case cases[] = {
        {u"demo", "demo", std::nullopt},
        {u"\u00e9\u20ac\U0001F600", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt},
        {std::u16string(1, char16_t(0xD800)), "\xef\xbf\xbd", 0},
        {std::u16string{char16_t(0xDC00), u'a'},
         "\xef\xbf\xbd"
         "a",
         0},
        {std::u16string{char16_t(0xD83D), u'a'},
         "\xef\xbf\xbd"
         "a",
         0},
        {std::u16string{u'a', char16_t(0xD83D)}, "a\xef\xbf\xbd", 1}, // a high one at the end
        {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xef\xbf\xbd\xef\xbf\xbd", 0},
        {std::u16string{char16_t(0xD83D), char16_t(0xDE00), char16_t(0xDE00)},
         "\xf0\x9f\x98\x80\xef\xbf\xbd", 2},       // a low one after a whole pair
        {u"\uFFFD", "\xef\xbf\xbd", std::nullopt}, // the replacement character itself is text
    };
    for (const auto &c : cases) {
        EXPECT_EQ(platform::utf16ToUtf8(c.utf16), c.utf8);
        EXPECT_EQ(platform::utf8ToUtf16(platform::utf16ToUtf8(c.utf16)),
                  platform::utf8ToUtf16(c.utf8));
        EXPECT_EQ(platform::firstUnpairedSurrogate(c.utf16), c.unpaired) << c.utf8;
    }
}

} // namespace
