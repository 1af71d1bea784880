// The envelope: SHA-512 digest texts, the builder, the digest input, the time
// value and reading an envelope back into a record.
#include "Message/Digest.h"
#include "Message/Envelope.h"
#include "Message/ReadBack.h"
#include "Message/Reader.h"
#include "Message/Secret.h"
#include "PellandraIPC.h"
#include "platform/platform.h"
#include "support/ScopedEnvironment.h"
#include "support/SecretText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace pellandra {
namespace {

using test::secretText;

// The nine texts of a record, kept alive for the record's pointers.
struct RecordTexts {
    std::string from, to, instruction, message, time1, time2, time3, time4, hash;

    // The record only points into these strings, so it holds as long as this object lives and its
    // strings stay unchanged. After assigning to a text, or copying the object, call this again: a
    // string may keep its characters in a new place.
    PellandraMessage record() {
        return PellandraMessage{from.data(),    to.data(),    instruction.data(),
                                message.data(), time1.data(), time2.data(),
                                time3.data(),   time4.data(), hash.data()};
    }
};

// Both overloads keep an absent text apart from an empty one: a null becomes nullopt, while ""
// becomes a present string of length 0. Comparing the plain pointers would compare addresses.
std::optional<std::string> text(const OwnedText &owned) {
    if (!owned) {
        return std::nullopt;
    }
    return std::string(owned.get());
}

std::optional<std::string> text(const char *raw) {
    if (raw == nullptr) {
        return std::nullopt;
    }
    return std::string(raw);
}

// ---------------------------------------------------------------------------
// digestText
// ---------------------------------------------------------------------------

struct DigestCase {
    const char *name;
    std::string input;
    const char *expected;
};

TEST(DigestText, KnownAnswerVectorsInUpperCase) {
    // The inputs differ in how they fill SHA-512's blocks of 128 bytes. The 896 bits are 112
    // bytes; with the padding byte and the 16 bytes of length that makes 129, so the padding runs
    // over into a second block. A million bytes take thousands of blocks.
    const std::vector<DigestCase> cases = {
        {"empty", "",
         "CF83E1357EEFB8BDF1542850D66D8007D620E4050B5715DC83F4A921D36CE9CE"
         "47D0D13C5D85F2B0FF8318D2877EEC2F63B931BD47417A81A538327AF927DA3E"},
        {"abc", "abc",
         "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A"
         "2192992A274FC1A836BA3C23A3FEEBBD454D4423643CE80E2A9AC94FA54CA49F"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "8E959B75DAE313DA8CF4F72814FC143F8F7779C6EB9F7FA17299AEADB6889018"
         "501D289E4900F7E4331B99DEC4B5433AC7D329EEB6DD26545E96E55B874BE909"},
        {"one million a", std::string(1000000, 'a'),
         "E718483D0CE769644E2E42C7BC15B4638E1F98B13B2044285632A803AFA973EB"
         "DE0FF244877EA60A4CB0432CE577C31BEB009C5C2C49AA2E4EADB217AD8CC09B"},
    };
    for (const DigestCase &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const OwnedText digest = digestText(testCase.input.c_str());
        ASSERT_TRUE(digest);
        EXPECT_EQ(std::string(digest.get()), testCase.expected);
        // SHA-512 gives 64 bytes, written as two hexadecimal digits each, so the text has 128
        // characters.
        EXPECT_EQ(std::string(digest.get()).size(), digestTextLength);
    }
}

TEST(DigestText, ExplicitBytesMayHoldZeroBytesAndAbsentTextGivesNothing) {
    // The length is given because a zero-terminated reading would stop at once and give the digest
    // of the empty text, the first vector above.
    const OwnedText zeroByte = digestText(std::string_view("\0", 1));
    ASSERT_TRUE(zeroByte);
    EXPECT_STREQ(zeroByte.get(),
                 "B8244D028981D693AF7B456AF8EFA4CAD63D282E19FF14942C246E50D9351D22"
                 "704A802A71C3580B6370DE4CEB293C324A8423342557D4E5C38438F0E36910EE");
    // An absent text has no digest at all, unlike an empty one.
    EXPECT_FALSE(digestText(static_cast<const char *>(nullptr)));
}

// ---------------------------------------------------------------------------
// buildEnvelope
// ---------------------------------------------------------------------------

TEST(BuildEnvelope, NineEmptyTextsGiveTheFixedPart) {
    // The nine strings are empty but present, so the record has no null pointer and the envelope
    // is built.
    RecordTexts texts;
    PellandraMessage record = texts.record();
    const OwnedText envelope = buildEnvelope(&record);
    ASSERT_TRUE(envelope);
    const std::string written(envelope.get());
    EXPECT_EQ(written, "{\"From\":\"\", \"To\":\"\", \"Instruction\":\"\", \"Message\":\"\", "
                       "\"TimeValue\":\"\", \"HashValue\":\"\"}");
    // The literal above has 84 characters; a change to a key or to the spacing between the pairs
    // must change this constant too.
    EXPECT_EQ(written.size(), envelopeFixedLength);
}

TEST(BuildEnvelope, AnyAbsentTextGivesNothing) {
    for (int field = 0; field < 9; ++field) {
        SCOPED_TRACE(field);
        // Texts and record are made anew in each round, so the null set in the round before is
        // gone and exactly one field is absent. The third and fourth time pieces are empty here,
        // which shows that the builder refuses null and not emptiness.
        RecordTexts texts{"f", "t", "i", "m", "797", "ba97", "", "", "H"};
        PellandraMessage record = texts.record();
        // These point at the record's own members, so writing through one changes the record that
        // is passed on and not a copy of a text.
        const char **fields[9] = {&record.From,       &record.To,         &record.Instruction,
                                  &record.Message,    &record.TimeValue1, &record.TimeValue2,
                                  &record.TimeValue3, &record.TimeValue4, &record.HashValue};
        *fields[field] = nullptr;
        EXPECT_FALSE(buildEnvelope(&record));
    }
    EXPECT_FALSE(buildEnvelope(nullptr));
}

TEST(BuildEnvelope, JoinsThePiecesAndWritesValuesUnchanged) {
    // The builder does no escaping. From comes with its quotes already escaped and keeps the
    // backslashes; Message has bare quotes, which go out bare, so this envelope would not read
    // back as it was sent. Escaping is left to the caller.
    RecordTexts texts{"host \\\"one\\\"",
                      "demo",
                      "PellandraInstruction_Sleep",
                      "a \"raw\" quote \\n",
                      "797",
                      "ba97",
                      "",
                      "",
                      "HASH"};
    PellandraMessage record = texts.record();
    const OwnedText envelope = buildEnvelope(&record);
    ASSERT_TRUE(envelope);
    const std::string written(envelope.get());
    EXPECT_EQ(written, "{\"From\":\"host \\\"one\\\"\", \"To\":\"demo\", "
                       "\"Instruction\":\"PellandraInstruction_Sleep\", "
                       "\"Message\":\"a \"raw\" quote \\n\", \"TimeValue\":\"797ba97\", "
                       "\"HashValue\":\"HASH\"}");
    // The 7 is the length of "797ba97", the four time pieces joined. Nothing else may be added to
    // the fixed part, or the two sizes differ.
    const std::size_t values = texts.from.size() + texts.to.size() + texts.instruction.size() +
                               texts.message.size() + 7 + texts.hash.size();
    EXPECT_EQ(written.size(), envelopeFixedLength + values);
}

TEST(BuildEnvelope, RefusesATimeValueBeyondItsBuffer) {
    // The limit is on the joined time value and not on one piece: 300 + 211 = 511 characters pass,
    // and a single character in the third piece makes 512, which gives no envelope rather than a
    // shortened one.
    RecordTexts texts{"f", "t", "i", "m", std::string(300, '1'), std::string(211, '2'),
                      "",  "",  "H"};
    PellandraMessage record = texts.record();
    EXPECT_TRUE(buildEnvelope(&record)); // 511 characters still fit
    texts.time3 = "3";
    // The record is taken again since the assignment may have moved the string's characters.
    record = texts.record();
    EXPECT_FALSE(buildEnvelope(&record));
}

// ---------------------------------------------------------------------------
// computeEnvelopeDigest
// ---------------------------------------------------------------------------

class DigestInput : public ::testing::Test {
  protected:
    // A failed ASSERT here keeps GoogleTest from running the test's body, so no test goes on with
    // a secret that was not decoded.
    void SetUp() override {
        ASSERT_EQ(decodeEnvelopeSecret(secretText(1), secret), SecretProblem::None);
        ASSERT_EQ(decodeEnvelopeSecret(secretText(2), otherSecret), SecretProblem::None);
    }
    EnvelopeSecret secret;
    EnvelopeSecret otherSecret;
};

TEST_F(DigestInput, IsTheFieldsAroundTheSecretInTheirOrder) {
    RecordTexts texts{"me", "demo", "Do", "text", "797", "ba97", "", "", "ignored"};
    PellandraMessage record = texts.record();
    // The order is From, To, the joined time value, the secret's bytes, Instruction, Message, with
    // nothing between them. Sender and receiver must both keep to it, or no digest agrees.
    const std::string input = "me"
                              "demo"
                              "797ba97" +
                              std::string(secret.bytes()) +
                              "Do"
                              "text";
    // The view carries the length, so a zero byte among the secret's bytes would not cut the input
    // short.
    const OwnedText expected = digestText(std::string_view(input));
    const OwnedText digest = computeEnvelopeDigest(record, secret);
    ASSERT_TRUE(digest);
    EXPECT_EQ(text(digest), text(expected));

    // Where the pieces are cut makes no difference, only their concatenation.
    RecordTexts resplit{"me", "demo", "Do", "text", "7", "97b", "a9", "7", "other"};
    PellandraMessage resplitRecord = resplit.record();
    EXPECT_EQ(text(computeEnvelopeDigest(resplitRecord, secret)), text(expected));

    // The same record under another secret must give another digest, or the secret would take no
    // part in it.
    EXPECT_NE(text(computeEnvelopeDigest(record, otherSecret)), text(expected));
    // The HashValue itself takes no part, an absent one included.
    record.HashValue = nullptr;
    EXPECT_EQ(text(computeEnvelopeDigest(record, secret)), text(expected));
    // HashValue is still null from the step before and did no harm there, so it is the missing
    // Message alone that now leaves no digest.
    record.Message = nullptr;
    EXPECT_FALSE(computeEnvelopeDigest(record, secret));
}

// ---------------------------------------------------------------------------
// Time values
// ---------------------------------------------------------------------------

struct TimeCase {
    const char *name;
    platform::CalendarTime time;
    std::int64_t expected;
};

TEST(TimeValue, OfCalendarTimes) {
    // The value is (year - 2015) times the length of that same year, plus day * 86400, plus the
    // time of day. The example: 4 * 31536000 + 14 * 86400 + 30615 = 127384215. The day is not
    // reduced by one, so 1 January 2015 gives 86400. A leap year's 31622400 seconds multiply the
    // whole difference, as for 2000 with its factor of -15, and years before 2015 count negative.
    const std::vector<TimeCase> cases = {
        {"the example", {2019, 3, 14, 8, 30, 15}, 127384215},
        {"the first day of the count", {2015, 1, 1, 0, 0, 0}, 86400},
        {"a leap year", {2016, 1, 29, 12, 0, 0}, 34171200},
        {"the month is left out", {2019, 11, 14, 8, 30, 15}, 127384215},
        {"before 2015", {2014, 1, 1, 0, 0, 0}, 86400 - 31536000},
        {"2100 is no leap year", {2100, 1, 1, 0, 0, 0}, 85LL * 31536000 + 86400},
        {"2000 is one", {2000, 1, 1, 0, 0, 0}, -15LL * 31622400 + 86400},
    };
    for (const TimeCase &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(timeValueOf(testCase.time), testCase.expected);
    }
}

TEST(TimeValue, FallsAtAMonthsEndAndJumpsAtAYearsEnd) {
    // With the month left out, the day falls from 31 to 1 and the clock from 23:59:59 to 0: 30 *
    // 86400 + 86399 = 2678399. Time values are therefore not in order across the end of a month.
    EXPECT_EQ(timeValueOf({2017, 1, 31, 23, 59, 59}) - timeValueOf({2017, 2, 1, 0, 0, 0}), 2678399);
    // The year adds 31536000, while the day and the clock fall back by the same 2678399, which
    // leaves 28857601 for one second of real time.
    EXPECT_EQ(timeValueOf({2018, 1, 1, 0, 0, 0}) - timeValueOf({2017, 12, 31, 23, 59, 59}),
              28857601);
}

// Restores TZ when the test ends.
class LocalZone : public ::testing::Test {
  protected:
    void useZone(const char *zone) { zone_.set("TZ", zone); }
    // Set the zone first: the conversion goes by the TZ of the whole process. A function that
    // returns a value cannot use ASSERT, so a failed conversion is recorded by EXPECT and 0 is
    // returned in place of reading an empty optional.
    static std::int64_t timeValueAt(std::int64_t unixTime) {
        const std::optional<platform::CalendarTime> local = platform::toLocalTime(unixTime);
        EXPECT_TRUE(local);
        return local ? timeValueOf(*local) : 0;
    }

  private:
    test::ScopedEnvironment zone_;
};

TEST_F(LocalZone, InstantsReadThroughTheZone) {
    useZone("UTC0");
    // 2019-03-14 08:30:15 UTC.
    EXPECT_EQ(timeValueAt(1552552215), 127384215);
    // 2015-01-01 00:00:00 UTC.
    EXPECT_EQ(timeValueAt(1420070400), 86400);
    // In TZ the sign is reversed: "XYZ-1" lies one hour east of UTC. The same instant reads
    // 09:30:15 there, which is 3600 more.
    useZone("XYZ-1");
    EXPECT_EQ(timeValueAt(1552552215), 127384215 + 3600);
}

TEST_F(LocalZone, ADaylightSavingChangeMovesItByTheChange) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows' C runtime takes only a zone's offset from TZ, not its rules";
#endif
    // Central European rules: at 01:00 UTC on 31 March 2019 clocks go from
    // 02:00 to 03:00.
    useZone("CET-1CEST,M3.5.0,M10.5.0/3");
    // The two instants are one second apart, but the local clock goes from 01:59:59 to 03:00:00,
    // so the value grows by 3600 + 1.
    EXPECT_EQ(timeValueAt(1553994000) - timeValueAt(1553993999), 3601);
}

TEST_F(LocalZone, TheCurrentTimeValueFollowsTheLocalClock) {
    useZone("UTC0");
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::optional<platform::CalendarTime> before = platform::currentLocalTime();
        // The value is read between two readings of the clock. Only when both give the same time
        // value is it known what the one in between had to be; if a second passed meanwhile, the
        // round decides nothing and is tried again.
        const std::int64_t now = getTimeValue();
        const std::optional<platform::CalendarTime> after = platform::currentLocalTime();
        ASSERT_TRUE(before && after);
        if (timeValueOf(*before) == timeValueOf(*after)) {
            EXPECT_EQ(now, timeValueOf(*before));
            return;
        }
    }
    // Reached only when the second changed in all three rounds. It counts as a failure, so the
    // test cannot pass without having compared anything.
    ADD_FAILURE() << "the clock never stood still for a moment";
}

// ---------------------------------------------------------------------------
// readEnvelope
// ---------------------------------------------------------------------------

struct ReadBack {
    // Optional texts let a case tell a key that is missing from one with an empty value.
    std::optional<std::string> from, to, instruction, message, time1, time2, time3, time4, hash;
    bool operator==(const ReadBack &) const = default;
};

// The texts are copied, so the result can still be compared and printed after the record is freed.
ReadBack readBack(const MessageRecord &record) {
    return {text(record->From),       text(record->To),         text(record->Instruction),
            text(record->Message),    text(record->TimeValue1), text(record->TimeValue2),
            text(record->TimeValue3), text(record->TimeValue4), text(record->HashValue)};
}

// GoogleTest finds this operator through the type's namespace and prints the fields with it when a
// comparison fails.
std::ostream &operator<<(std::ostream &out, const ReadBack &fields) {
    for (const auto *field :
         {&fields.from, &fields.to, &fields.instruction, &fields.message, &fields.time1,
          &fields.time2, &fields.time3, &fields.time4, &fields.hash}) {
        out << (*field ? "\"" + **field + "\" " : "absent ");
    }
    return out;
}

TEST(ReadEnvelope, GivesBackWhatTheBuilderWrote) {
    // The time pieces are cut as the reader cuts them, 3 and then 4 characters, so "797" and
    // "ba97" come back in the same members. Another cut of the same value would come back shifted.
    // The message holds a comma, a colon, braces and brackets, which must not count as structure
    // inside quotes.
    RecordTexts texts{
        "host", "demo", "PellandraInstruction_Sleep", "hello, world: {[x]}", "797", "ba97",
        "",     "",     std::string(128, 'A')};
    PellandraMessage record = texts.record();
    const OwnedText envelope = buildEnvelope(&record);
    ASSERT_TRUE(envelope);
    const MessageRecord read = readEnvelope(envelope.get());
    ASSERT_TRUE(read);
    // The parentheses around the braces keep the preprocessor from taking the commas inside for
    // further macro arguments.
    EXPECT_EQ(readBack(read),
              (ReadBack{"host", "demo", "PellandraInstruction_Sleep", "hello, world: {[x]}", "797",
                        "ba97", "", "", std::string(128, 'A')}));
}

struct ReadCase {
    const char *name;
    const char *envelope;
    ReadBack expected;
};

TEST(ReadEnvelope, Table) {
    const std::optional<std::string> absent;
    // A missing TimeValue does not leave its pieces absent: they are empty texts, even where the
    // tokenizer rejects the whole envelope, while the other fields are absent. Of the escapes,
    // only \" is undone; \n stays a backslash and an n.
    const std::vector<ReadCase> cases = {
        {"TimeValue cut into 3, 4, 4 and 5 characters",
         R"({"TimeValue":"0123456789abcdef"})",
         {absent, absent, absent, absent, "012", "3456", "789a", "bcdef", absent}},
        {"only the first 16 characters of a long TimeValue",
         R"({"TimeValue":"0123456789abcdefXYZW"})",
         {absent, absent, absent, absent, "012", "3456", "789a", "bcdef", absent}},
        {"an unquoted TimeValue reads like a quoted one",
         R"({"TimeValue":797ba97, "HashValue":"H"})",
         {absent, absent, absent, absent, "797", "ba97", "", "", "H"}},
        {"missing keys stay absent, empty values are present",
         R"({"From":"", "Message":"m"})",
         {"", absent, absent, "m", "", "", "", "", absent}},
        {"keys without regard to case, the first one wins",
         R"({"FROM":"a", "from":"b", "iNsTrUcTiOn":"i"})",
         {"a", absent, "i", absent, "", "", "", "", absent}},
        {"backslash-quote pairs become quotes",
         R"({"Message":"say \"hi\"\n"})",
         {absent, absent, absent, "say \"hi\"\\n", "", "", "", "", absent}},
        {"a text the tokenizer rejects",
         R"({"From":"a", "To":"b")",
         {absent, absent, absent, absent, "", "", "", "", absent}},
        {"an unquoted value with a byte of 128 or more",
         "{\"From\":\"a\", \"To\":b\xC3\xA9}",
         {absent, absent, absent, absent, "", "", "", "", absent}},
    };
    for (const ReadCase &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const MessageRecord read = readEnvelope(testCase.envelope);
        // A rejected envelope still gives a record, so a caller cannot tell a bad text by a null
        // result and has to look at the fields.
        ASSERT_TRUE(read);
        EXPECT_EQ(readBack(read), testCase.expected);
    }
}

TEST(ReadEnvelope, AbsentTextGivesAnEmptyRecord) {
    const MessageRecord read = readEnvelope(nullptr);
    ASSERT_TRUE(read);
    const std::optional<std::string> absent;
    // Here the four time pieces are absent too, unlike after a rejected text, where they are
    // empty.
    EXPECT_EQ(readBack(read),
              (ReadBack{absent, absent, absent, absent, absent, absent, absent, absent, absent}));
    // Freeing an absent record must do nothing.
    freeMessageRecord(nullptr);
}

// ---------------------------------------------------------------------------
// The texts as a receiver reads them back out of the record's envelope
// ---------------------------------------------------------------------------

struct ReadBackCase {
    const char *name;
    RecordTexts texts;
    std::optional<EnvelopeField> refused; // the field named; nothing: read back whole
};

TEST(ReadBackTexts, NameTheFieldThatWouldNotComeBackAsTheRecordHasIt) {
    const std::string hash(128, 'A');
    // Only the fields that a case varies are parameters; Instruction, the first three time pieces
    // and the hash are plain texts that read back unchanged.
    const auto record = [&](std::string from, std::string to, std::string message,
                            std::string time4 = "") {
        return RecordTexts{
            std::move(from),  std::move(to), "Note", std::move(message), "797", "ba97", "",
            std::move(time4), hash};
    };
    // A bare quote ends its value early. In a\\"b the two backslashes are a pair of their own, so
    // the quote after them is bare as well. The last case has 7 + 10 = 17 time characters, one
    // more than the reader keeps.
    const std::vector<ReadBackCase> cases = {
        {"plain texts", record("host", "demo", "hello"), std::nullopt},
        {"escaped quotes and other escapes", record(R"(\"h\")", "demo", R"(a\"b\n\\ \u00e9)"),
         std::nullopt},
        {"a bare quote in From", record(R"(h"st)", "demo", "m"), EnvelopeField::From},
        {"a bare quote in To", record("host", R"(de"mo)", "m"), EnvelopeField::To},
        // The tokenizer refuses the whole envelope: every field comes back
        // absent, and the one to blame is named.
        {"an escape the reader does not know", record("host", "demo", R"(C:\Users)"),
         EnvelopeField::Message},
        {"a backslash at the end", record("host", "demo", R"(tail\)"), EnvelopeField::Message},
        {"two backslashes, then a quote", record("host", "demo", R"(a\\"b)"),
         EnvelopeField::Message},
        {"a TimeValue that the reader cuts to 16 characters",
         record("host", "demo", "m", "0000000000"), EnvelopeField::TimeValue},
    };
    for (const ReadBackCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The case is const and record() is not, so the texts are copied; the copy must outlive
        // the record, which points into it.
        RecordTexts texts = c.texts;
        const PellandraMessage sent = texts.record();
        const OwnedText envelope = buildEnvelope(&sent);
        ASSERT_TRUE(envelope);
        const MessageRecord read = readEnvelope(envelope.get());
        ASSERT_TRUE(read);
        // The expected texts come from the sent record alone and are what a reader should find,
        // not the raw fields: a sent \" is expected back as a plain quote, which is why the case
        // with escapes passes.
        const std::optional<ReadBackTexts> expected = ReadBackTexts::of(sent);
        ASSERT_TRUE(expected);
        EXPECT_EQ(expected->fieldNotReadBack(sent, *read), c.refused);
    }
    RecordTexts bareHash = record("host", "demo", "m");
    bareHash.hash = "AB\"CD";
    const PellandraMessage sent = bareHash.record();
    // The envelope is a temporary that is freed at the end of this statement, so the record read
    // from it has to hold texts of its own.
    const MessageRecord read = readEnvelope(buildEnvelope(&sent).get());
    ASSERT_TRUE(read);
    EXPECT_EQ(ReadBackTexts::of(sent)->fieldNotReadBack(sent, *read), EnvelopeField::HashValue);
}

} // namespace
} // namespace pellandra
