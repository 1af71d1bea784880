// Judging a received envelope: the freshness window with its "Replay attack"
// lines, the digest test, and the host helpers that stamp an envelope so that
// it passes.
#include "Message/Digest.h"
#include "Message/Envelope.h"
#include "Message/Reader.h"
#include "Message/Secret.h"
#include "Message/Verify.h"
#include "PellandraIPC.h"
#include "Tool/Log.h"
#include "Tool/LogStartup.h"
#include "platform/platform.h"
#include "support/CapturedLog.h"
#include "support/SecretText.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellandra {
namespace {

using test::secretText;

// The secret file of this test process, in place before any test runs, since
// the process reads its secret only once.
struct ProcessSecretFile {
    // The directory is built before the constructor body runs and lasts as long as the process, so
    // the secret file stays in place whichever test first makes the process read it.
    test::TemporaryDirectory directory;
    ProcessSecretFile() {
        const std::filesystem::path file = directory / "private" / "envelope-secret";
        // Seed 7 is the one the HostHelpers tests decode again to work out the digest they expect,
        // so the number must be changed in all of those places together. The fixture below uses
        // seeds 1 and 2 and hands its secrets over as arguments.
        test::writePrivateTestFile(file, secretText(7) + "\n");
        test::setEnvironmentVariable(envelopeSecretVariable, file.string().c_str());
    }
};
const ProcessSecretFile processSecretFile;

using Lines = std::vector<std::string>;
const Lines successLine = {"[Normal] PellandraMessage verify state: Success"};
const Lines failLine = {"[Warning] PellandraMessage verify state: Fail"};
// Both times are expected as lower-case hex without leading zeros, whatever form the envelope
// carried, and the receiver's time comes before the message's.
Lines replayLines(const char *now, const char *message) {
    return {std::string("[Warning] PellandraMessage now time value: ") + now,
            std::string("[Warning] PellandraMessage message time value: ") + message,
            "[Warning] PellandraMessage verify fail: Replay attack"};
}

// The expected log texts are derived from this number by hand: three seconds later is 797ba9a and
// one second earlier is 797ba96. A new value means new literals throughout the table.
constexpr std::int64_t stampTime = 127384215; // 797ba97

enum class Stamp {
    Correct,
    LowerCase,
    TrailingBlank,
    OtherSecret,
    OverOtherTimeValue, // the digest of 797ba97 on a record that carries another text
};

// From, To, Instruction and Message change a text after the digest was taken but before the
// envelope is built, so the envelope stays well formed. The two Drop values cut a key out of the
// finished envelope text instead.
enum class Tamper { None, From, To, Instruction, Message, DropHashValue, DropFrom };

// receive() reads only timeValue, stamp and tamper. The tests that call it with a record of their
// own therefore pass an empty name and no lines, and judge the result themselves.
struct VerifyCase {
    const char *name;
    std::string timeValue;
    std::int64_t now;
    Stamp stamp;
    Tamper tamper;
    bool expected;
    Lines lines;
};

class VerifyEnvelope : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test goes on with a secret
        // that was not decoded.
        ASSERT_EQ(decodeEnvelopeSecret(secretText(1), secret), SecretProblem::None);
        ASSERT_EQ(decodeEnvelopeSecret(secretText(2), otherSecret), SecretProblem::None);
        // Drops whatever the set-up logged, so that a test's first look starts from nothing.
        log.takeLines();
    }

    // The envelope as the receiver reads it, stamped by the host's rules and
    // then changed as the case says.
    MessageRecord receive(const VerifyCase &testCase) {
        std::string from = "host", to = "demo", instruction = "PellandraInstruction_Sleep",
                    message = "hello", empty, hash;
        std::string time = testCase.timeValue;
        // Both texts name the same number, 797ba97 with and without leading zeros. The freshness
        // test passes either way, and only a digest over the literal text can tell them apart.
        std::string stampedTime = testCase.stamp == Stamp::OverOtherTimeValue ? "797ba97" : time;
        // The record only points into the strings above. The whole time text goes into the first
        // TimeValue piece with the other three empty, and HashValue is null because it is what is
        // being computed.
        PellandraMessage stamped{from.data(),    to.data(),          instruction.data(),
                                 message.data(), stampedTime.data(), empty.data(),
                                 empty.data(),   empty.data(),       nullptr};
        const OwnedText digest = computeEnvelopeDigest(
            stamped, testCase.stamp == Stamp::OtherSecret ? otherSecret : secret);
        EXPECT_TRUE(digest);
        hash = digest.get();
        if (testCase.stamp == Stamp::LowerCase) {
            for (char &character : hash) {
                // tolower is undefined for negative values other than EOF, hence the detour
                // through unsigned char.
                character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
            }
        } else if (testCase.stamp == Stamp::TrailingBlank) {
            // The digest itself stays right and is merely one character too long, so a comparison
            // that stopped at the digest's own length would let it pass.
            hash += ' ';
        }
        switch (testCase.tamper) {
        case Tamper::From:
            from = "intruder";
            break;
        case Tamper::To:
            to = "other";
            break;
        case Tamper::Instruction:
            instruction = "PellandraInstruction_Suicide";
            break;
        case Tamper::Message:
            // One letter differs in case only, which a comparison or digest that ignored case
            // would miss.
            message = "hellO";
            break;
        default:
            break;
        }
        // A second record is needed because assigning to a string may move its characters, which
        // would leave the pointers in the first one dangling. This one is filled after the
        // tampering and carries the digest of the untampered texts.
        PellandraMessage sent{from.data(),    to.data(),    instruction.data(),
                              message.data(), time.data(),  empty.data(),
                              empty.data(),   empty.data(), hash.data()};
        const OwnedText envelope = buildEnvelope(&sent);
        EXPECT_TRUE(envelope);
        std::string text = envelope.get();
        if (testCase.tamper == Tamper::DropHashValue) {
            // Everything from the separator before HashValue onward goes, and the closing brace is
            // put back. This relies on HashValue being the last key and on a comma and one blank
            // between the pairs.
            text = text.substr(0, text.find(", \"HashValue\"")) + "}";
        } else if (testCase.tamper == Tamper::DropFrom) {
            // Everything ahead of the To key goes, so From must be the only key before it. If the
            // To key were not found, substr would throw std::out_of_range.
            text = "{" + text.substr(text.find("\"To\""));
        }
        return readEnvelope(text.c_str());
    }

    // The lines written since the last look, each after its module tag.
    test::CapturedLog log{test::ModuleTag::Cut};
    EnvelopeSecret secret;
    EnvelopeSecret otherSecret;
};

TEST_F(VerifyEnvelope, Table) {
    // The first five cases mark the window's edges: a message 0, 1 or 2 seconds old passes, while
    // one 3 seconds old or 1 second ahead is a replay. The other stale cases expect only replay
    // lines, never the Fail line, because the digest is not reported on once freshness has failed.
    const std::vector<VerifyCase> cases = {
        {"stamped this second", "797ba97", stampTime, Stamp::Correct, Tamper::None, true,
         successLine},
        {"1 second ago", "797ba97", stampTime + 1, Stamp::Correct, Tamper::None, true, successLine},
        {"2 seconds ago", "797ba97", stampTime + 2, Stamp::Correct, Tamper::None, true,
         successLine},
        {"3 seconds ago", "797ba97", stampTime + 3, Stamp::Correct, Tamper::None, false,
         replayLines("797ba9a", "797ba97")},
        {"1 second ahead", "797ba97", stampTime - 1, Stamp::Correct, Tamper::None, false,
         replayLines("797ba96", "797ba97")},
        {"leading zeros and capitals read alike", "000000000797BA97", stampTime, Stamp::Correct,
         Tamper::None, true, successLine},
        {"stale with leading zeros", "000000000797BA97", stampTime + 3, Stamp::Correct,
         Tamper::None, false, replayLines("797ba9a", "797ba97")},
        {"the digest covers the text as sent", "000000000797BA97", stampTime,
         Stamp::OverOtherTimeValue, Tamper::None, false, failLine},
        {"no TimeValue is message time 0", "", stampTime + 3, Stamp::Correct, Tamper::None, false,
         replayLines("797ba9a", "0")},
        {"lower-case HashValue", "797ba97", stampTime, Stamp::LowerCase, Tamper::None, false,
         failLine},
        {"HashValue with a trailing blank", "797ba97", stampTime, Stamp::TrailingBlank,
         Tamper::None, false, failLine},
        {"another secret", "797ba97", stampTime, Stamp::OtherSecret, Tamper::None, false, failLine},
        {"From changed", "797ba97", stampTime, Stamp::Correct, Tamper::From, false, failLine},
        {"To changed", "797ba97", stampTime, Stamp::Correct, Tamper::To, false, failLine},
        {"Instruction changed", "797ba97", stampTime, Stamp::Correct, Tamper::Instruction, false,
         failLine},
        {"Message changed", "797ba97", stampTime, Stamp::Correct, Tamper::Message, false, failLine},
        {"no HashValue key", "797ba97", stampTime, Stamp::Correct, Tamper::DropHashValue, false,
         failLine},
        {"no From key", "797ba97", stampTime, Stamp::Correct, Tamper::DropFrom, false, failLine},
        {"freshness is judged first", "797ba97", stampTime + 3, Stamp::OtherSecret, Tamper::Message,
         false, replayLines("797ba9a", "797ba97")},
    };
    for (const VerifyCase &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const MessageRecord record = receive(testCase);
        // A missing HashValue or From key must still give a record, since the rejection is
        // expected from verifyEnvelope and not from the reader. A null record ends the whole table
        // here.
        ASSERT_TRUE(record);
        // Building and reading the envelope may log too; clearing that leaves exactly the lines of
        // verifyEnvelope to compare.
        log.takeLines();
        EXPECT_EQ(verifyEnvelope(record.get(), testCase.now, &secret), testCase.expected);
        EXPECT_EQ(log.takeLines(), testCase.lines);
    }
}

// The envelope is fresh and rightly stamped, so the null secret alone causes the Fail line. A null
// record is refused as well, but without any line.
TEST_F(VerifyEnvelope, NoSecretFailsEveryDigestAndNoRecordIsSilent) {
    const MessageRecord record =
        receive({"", "797ba97", stampTime, Stamp::Correct, Tamper::None, true, {}});
    log.takeLines();
    EXPECT_FALSE(verifyEnvelope(record.get(), stampTime, nullptr));
    EXPECT_EQ(log.takeLines(), failLine);
    EXPECT_FALSE(verifyEnvelope(nullptr, stampTime, &secret));
    EXPECT_TRUE(log.takeLines().empty());
}

// An envelope is not remembered once accepted: the same record passes again at the window's last
// second.
TEST_F(VerifyEnvelope, TheSameEnvelopeTwiceWithinTheWindowPassesTwice) {
    const MessageRecord record =
        receive({"", "797ba97", stampTime, Stamp::Correct, Tamper::None, true, {}});
    EXPECT_TRUE(verifyEnvelope(record.get(), stampTime, &secret));
    EXPECT_TRUE(verifyEnvelope(record.get(), stampTime + 2, &secret));
}

// Each pair is one second apart on the calendar, yet the values timeValueOf gives for it do not
// lie within the window, so an envelope stamped just before the step is refused just after it.
TEST_F(VerifyEnvelope, ACalendarStepIsAReplay) {
    struct Step {
        const char *name;
        platform::CalendarTime stamped, received;
    };
    const Step steps[] = {
        {"a month's end", {2017, 1, 31, 23, 59, 59}, {2017, 2, 1, 0, 0, 0}},
        {"a year's end", {2017, 12, 31, 23, 59, 59}, {2018, 1, 1, 0, 0, 0}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        char time[32];
        char now[32];
        // %llx prints lower-case hex without leading zeros, the form the log uses, so the same two
        // texts serve for the envelope and for the expected lines. It takes an unsigned argument,
        // hence the cast.
        std::snprintf(time, sizeof time, "%llx",
                      static_cast<unsigned long long>(timeValueOf(step.stamped)));
        std::snprintf(now, sizeof now, "%llx",
                      static_cast<unsigned long long>(timeValueOf(step.received)));
        const MessageRecord record =
            receive({"", time, 0, Stamp::Correct, Tamper::None, false, {}});
        log.takeLines();
        EXPECT_FALSE(verifyEnvelope(record.get(), timeValueOf(step.received), &secret));
        EXPECT_EQ(log.takeLines(), replayLines(now, time));
    }
}

TEST_F(VerifyEnvelope, TheResultDoesNotDependOnTheLog) {
    // With the log off the verdicts must stay those of the table: 2 seconds old passes, 3 seconds
    // old fails, and a changed message fails although it is fresh.
    switchLog(false);
    const MessageRecord good =
        receive({"", "797ba97", stampTime, Stamp::Correct, Tamper::None, true, {}});
    const MessageRecord changed =
        receive({"", "797ba97", stampTime, Stamp::Correct, Tamper::Message, false, {}});
    EXPECT_TRUE(verifyEnvelope(good.get(), stampTime + 2, &secret));
    EXPECT_FALSE(verifyEnvelope(good.get(), stampTime + 3, &secret));
    EXPECT_FALSE(verifyEnvelope(changed.get(), stampTime, &secret));
    EXPECT_TRUE(log.takeLines().empty());
}

// ---------------------------------------------------------------------------
// The message time and its pieces
// ---------------------------------------------------------------------------

struct MessageTimeCase {
    std::string timeValue;
    std::int64_t expected;
};

// The text is cut from its end into columns of 5, 4, 4 and up to 3 digits, shifted by 0, 20, 36
// and 52 bits. For 797ba97 that is 7ba97 plus 79 shifted by 20. A column that stops early keeps
// the value read so far: 8g0a counts as 8, not as 8000.
TEST(MessageTimeValue, EachColumnIsReadOnItsOwn) {
    const std::vector<MessageTimeCase> cases = {
        {"797ba97", 0x797ba97},
        {"000000000797BA97", 0x797ba97},
        {"", 0},
        {"7fffffffffffffff", LLONG_MAX},
        {"ffffffffffffffff", -1},
        // Columns 123, 4567, 8g0a and bcdef: the g ends the third one only.
        {"12345678g0abcdef", (0x123LL << 52) | (0x4567LL << 36) | (0x8LL << 20) | 0xbcdef},
        // A sign in the last column widens to every bit.
        {"-1", -1},
    };
    for (const MessageTimeCase &testCase : cases) {
        SCOPED_TRACE(testCase.timeValue);
        std::string time = testCase.timeValue, empty;
        // Only the time pieces matter here, so the other fields are null. The third piece is null
        // too and must read like an empty one.
        PellandraMessage record{nullptr,      nullptr, nullptr,      nullptr, time.data(),
                                empty.data(), nullptr, empty.data(), nullptr};
        EXPECT_EQ(messageTimeValue(record), testCase.expected);
    }
}

struct HexCase {
    const char *text;
    std::int32_t expected;
};

// Unlike strtol, a number outside 32 bits gives 0 instead of the nearest limit: 7fffffff is kept,
// 80000000 becomes 0. A result of 0 therefore does not tell a real zero from unreadable text.
TEST(HexToNumber, ReadsLikeStrtolWithinThirtyTwoBits) {
    const std::vector<HexCase> cases = {
        {"797ba97", 0x797ba97},
        {"  \t0x1F", 31},
        {"+a", 10},
        {"-0X10", -16},
        {"12g4", 0x12},
        {"7fffffff", INT32_MAX},
        {"-80000000", INT32_MIN},
        {"80000000", 0},
        {"-80000001", 0},
        {"100000000000000000000000", 0},
        {"zz", 0},
        {"", 0},
        {"0x", 0},
        {"-", 0},
        {"   ", 0},
    };
    for (const HexCase &testCase : cases) {
        SCOPED_TRACE(testCase.text);
        EXPECT_EQ(hexToNumber(testCase.text), testCase.expected);
    }
    EXPECT_EQ(hexToNumber(nullptr), 0);
}

TEST(DigestTextsMatch, OnlyTheSameTextOfTheSameLength) {
    const std::string digest(128, 'A');
    EXPECT_TRUE(digestTextsMatch(digest, digest.c_str()));
    // The pairs that follow are one character short, one too long, different in the last
    // character's case only, and different in the first character only.
    EXPECT_FALSE(digestTextsMatch(digest, std::string(127, 'A').c_str()));
    EXPECT_FALSE(digestTextsMatch(digest, (digest + "A").c_str()));
    EXPECT_FALSE(digestTextsMatch(digest, (std::string(127, 'A') + "a").c_str()));
    EXPECT_FALSE(digestTextsMatch(digest, ("B" + std::string(127, 'A')).c_str()));
    EXPECT_FALSE(digestTextsMatch(digest, nullptr));
}

// ---------------------------------------------------------------------------
// The host helpers, with the secret of this process
// ---------------------------------------------------------------------------

TEST(HostHelpers, StampAnEnvelopeTheReceiverAccepts) {
    logStarted.store(true);
    char time[32];
    const unsigned length = PellandraMessage_GetTimeValue(time, sizeof time);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(std::string(time).size(), length);

    std::string from = "host", to = "demo", instruction = "PellandraInstruction_Sleep",
                message = "hi", empty;
    char hash[PELLANDRA_HASH_VALUE_LENGTH + 1];
    // The record points at the time and hash arrays themselves, so stamping again in the loop
    // below updates it without rebuilding it. The hash array is still uninitialised here, so
    // computing the digest must not read HashValue.
    PellandraMessage record{from.data(),    to.data(),    instruction.data(),
                            message.data(), time,         empty.data(),
                            empty.data(),   empty.data(), hash};
    ASSERT_EQ(PellandraMessage_ComputeHashValue(&record, hash, sizeof hash), 1);
    EXPECT_EQ(std::string(hash).size(), 128u);

    EnvelopeSecret fileSecret;
    // The helper is given no secret, so equal digests show that it used the one from the process's
    // secret file.
    ASSERT_EQ(decodeEnvelopeSecret(secretText(7), fileSecret), SecretProblem::None);
    EXPECT_STREQ(computeEnvelopeDigest(record, fileSecret).get(), hash);

    const OwnedText envelope = buildEnvelope(&record);
    ASSERT_TRUE(envelope);
    const MessageRecord received = readEnvelope(envelope.get());
    // Without a secret argument the check falls back on the secret of this process. The given
    // times are the last accepted second and the first refused one.
    EXPECT_TRUE(verifyEnvelope(received.get(), hexToNumber(time) + 2));
    EXPECT_FALSE(verifyEnvelope(received.get(), hexToNumber(time) + 3));

    // Against the clock: stamped again when it fell back at a month's end or
    // leapt meanwhile.
    for (int attempt = 0;; ++attempt) {
        ASSERT_GT(PellandraMessage_GetTimeValue(time, sizeof time), 0u);
        ASSERT_EQ(PellandraMessage_ComputeHashValue(&record, hash, sizeof hash), 1);
        // The envelope text is a temporary that lives until the end of this statement, so the
        // record has to stand without it.
        const MessageRecord stamped = readEnvelope(buildEnvelope(&record).get());
        const bool accepted = verifyEnvelope(stamped.get());
        // The clock is looked at after the verdict, so that the check spans the moment of judging.
        // At most three attempts are made, and the third one's verdict counts whatever the clock
        // did.
        if (test::timeValueHeld(hexToNumber(time), freshnessWindow) || attempt == 2) {
            EXPECT_TRUE(accepted);
            break;
        }
    }
}

// The HashValue covers the texts as a receiver reads them back: each
// backslash-quote pair one quote, a pair that straddles two TimeValue pieces
// included; every other escape stays as written.
TEST(HostHelpers, SignTheTextsAsTheReceiverReadsThemBack) {
    logStarted.store(true);
    EnvelopeSecret fileSecret;
    ASSERT_EQ(decodeEnvelopeSecret(secretText(7), fileSecret), SecretProblem::None);
    struct Case {
        std::string name;
        std::string from, message, time1, time2;
        std::string digested; // the digest input before the secret, and after it
        std::string afterSecret;
    };
    const std::vector<Case> cases = {
        {"escaped quotes in the message", "host", R"(say \"hi\")", "797", "ba97", "hostdemo797ba97",
         R"(Notesay "hi")"},
        {"escaped quotes in From, three backslashes before one", R"(\"a\")", R"(x\\\"y)", "797",
         "ba97", R"("a"demo797ba97)", R"(Notex\\"y)"},
        {"a pair across two TimeValue pieces", "host", "m", R"(79\)", R"("7)", R"(hostdemo79"7)",
         "Notem"},
        {"no pair: every escape as written", "host", R"(line\n\\)", "797", "ba97",
         "hostdemo797ba97", R"(Noteline\n\\)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string from = c.from, to = "demo", instruction = "Note", message = c.message,
                    time1 = c.time1, time2 = c.time2, empty;
        char hash[PELLANDRA_HASH_VALUE_BUFFER_SIZE] = {};
        PellandraMessage record{from.data(),    to.data(),    instruction.data(),
                                message.data(), time1.data(), time2.data(),
                                empty.data(),   empty.data(), hash};
        ASSERT_EQ(PellandraMessage_ComputeHashValue(&record, hash, sizeof hash), 1);
        const std::string input = c.digested + std::string(fileSecret.bytes()) + c.afterSecret;
        EXPECT_STREQ(hash, digestText(std::string_view(input)).get());
        // What the receiver reads out of the envelope passes its digest test.
        const MessageRecord received = readEnvelope(buildEnvelope(&record).get());
        ASSERT_TRUE(received);
        // The reader has already turned the pairs into quotes, so digesting its record as it
        // stands must give the sender's hash.
        const OwnedText receivedDigest = computeEnvelopeDigest(*received, fileSecret);
        ASSERT_TRUE(receivedDigest);
        EXPECT_STREQ(receivedDigest.get(), hash);
    }
}

TEST(HostHelpers, RefuseWhatDoesNotFit) {
    logStarted.store(true);
    char time[32] = "unchanged";
    const unsigned length = PellandraMessage_GetTimeValue(time, sizeof time);
    ASSERT_GT(length, 0u);
    // The capacity counts the terminating null: a buffer of exactly the text's length is refused
    // and left holding an empty string, and one byte more is enough.
    EXPECT_EQ(PellandraMessage_GetTimeValue(time, length), 0u);
    EXPECT_STREQ(time, "");
    EXPECT_EQ(PellandraMessage_GetTimeValue(time, length + 1), length);
    EXPECT_EQ(PellandraMessage_GetTimeValue(nullptr, 32), 0u);

    std::string text = "x", empty;
    // The array is larger than needed, so the capacity passed in decides, not the array's real
    // size: 128 leaves no room for the terminating null after 128 digits, 129 does.
    char hash[200];
    PellandraMessage record{text.data(),  text.data(),  text.data(),  text.data(), text.data(),
                            empty.data(), empty.data(), empty.data(), nullptr};
    EXPECT_EQ(PellandraMessage_ComputeHashValue(&record, hash, 128), 0);
    EXPECT_EQ(PellandraMessage_ComputeHashValue(&record, nullptr, sizeof hash), 0);
    EXPECT_EQ(PellandraMessage_ComputeHashValue(nullptr, hash, sizeof hash), 0);
    EXPECT_EQ(PellandraMessage_ComputeHashValue(&record, hash, 129), 1);
    // Empty time pieces were accepted above, but a null field of any of these eight is refused.
    // Each is put back before the next is tried, so every refusal is down to a single field.
    for (const char **field :
         {&record.From, &record.To, &record.Instruction, &record.Message, &record.TimeValue1,
          &record.TimeValue2, &record.TimeValue3, &record.TimeValue4}) {
        const char *kept = *field;
        *field = nullptr;
        EXPECT_EQ(PellandraMessage_ComputeHashValue(&record, hash, sizeof hash), 0);
        *field = kept;
    }
}

} // namespace
} // namespace pellandra
