// Whatever arrives on a receiver's endpoint: a raw push socket of the test
// puts each message straight onto it, bypassing the sender, while the receiver
// waits. Each message has its defined outcome in the receiver's log, the
// receiver never falls over, and afterwards it still acts on a valid sleep
// instruction.
#include "Message/Verify.h"
#include "PellandraIPC.h"
#include "Tool/NamedLock.h"
#include "helpers/ReceiverProbe.h"
#include "support/LoggedHost.h"
#include "support/RawPush.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <nng/compat/nanomsg/nn.h>
#include <nng/compat/nanomsg/pipeline.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;
using pellandra::test::eventually;
using pellandra::test::exitedWith;
using pellandra::test::LoggedHost;
using pellandra::test::uniqueChannel;

namespace {

const std::string sleepInstruction = PELLANDRA_INSTRUCTION_SLEEP;
// What of a text fits the 512-byte data buffer of a log line.
constexpr std::size_t logDataLimit = 511;

std::string currentTimeValue() {
    char text[32] = {};
    // EXPECT rather than ASSERT, here and in the other helpers that return a value: a fatal
    // assertion needs a function that returns void.
    EXPECT_GT(PellandraMessage_GetTimeValue(text, sizeof text), 0u);
    return text;
}

// The fields of an envelope as the test writes them.
struct Fields {
    // What is expected repeats these defaults: Case holds `tester` and `m`, and expectOutcome
    // holds `Note`. A change here has to be made there too.
    std::string from = "tester";
    std::string to;
    std::string instruction = "Note";
    std::string message = "m";
    std::string timeValue; // the current time value when empty
};

// The HashValue over the fields as the receiver reads them back: the first 16
// characters of TimeValue in pieces of 3, 4, 4 and 5.
std::string hashValueOf(const Fields &fields) {
    pellandra::test::SharedSecret::instance();
    const std::string time = fields.timeValue.substr(0, 16);
    // The value `0123456789abcdef` gives `012`, `3456`, `789a` and `bcdef`. The size tests keep
    // substr from starting past the end of a shorter value, which would throw; the pieces it does
    // not reach stay empty.
    std::string pieces[4] = {time.substr(0, 3), time.size() > 3 ? time.substr(3, 4) : "",
                             time.size() > 7 ? time.substr(7, 4) : "",
                             time.size() > 11 ? time.substr(11) : ""};
    // The record points at writable characters, which the const fields do not give, so it points
    // into these copies. They have to live until the digest is computed.
    std::string from = fields.from, to = fields.to, instruction = fields.instruction,
                message = fields.message;
    PellandraMessage record{from.data(),      to.data(),        instruction.data(),
                            message.data(),   pieces[0].data(), pieces[1].data(),
                            pieces[2].data(), pieces[3].data(), nullptr};
    // One character more than the digest, for the terminating zero.
    char hash[PELLANDRA_HASH_VALUE_LENGTH + 1] = {};
    EXPECT_EQ(PellandraMessage_ComputeHashValue(&record, hash, sizeof hash), 1);
    return hash;
}

// Nothing is escaped: a quote or a backslash within the text would reach the receiver as it
// stands.
std::string inQuotes(const std::string &text) {
    return "\"" + text + "\"";
}

// The envelope text, laid out as the sender lays it out; `hashValue` replaces
// the right one when given, and `value` writes a value as it stands.
struct Envelope {
    Fields fields;
    std::string hashValue;
    std::string before; // pairs before the six fields, each followed by ", "
    std::string after;  // pairs after them, each preceded by ", "
    // text() takes the keys by position, so all six have to be there, in this order. The digest is
    // taken over the values alone, which lets a case respell a key and still carry a right
    // HashValue.
    std::vector<std::string> keys = {"From",    "To",        "Instruction",
                                     "Message", "TimeValue", "HashValue"};
    // Changes only how From is written; the digest is still taken over fields.from itself.
    std::function<std::string(const std::string &)> fromValue = inQuotes;

    std::string text() {
        // The stamp is kept in the fields: the digest below then covers the very time that is
        // written, and a second call gives the same time again.
        if (fields.timeValue.empty()) {
            fields.timeValue = currentTimeValue();
        }
        // The digest does not cover `before` and `after`, so extra pairs leave it right and a case
        // shows what the pairs alone do to the reading.
        const std::string hash = hashValue.empty() ? hashValueOf(fields) : hashValue;
        return "{" + before + inQuotes(keys[0]) + ":" + fromValue(fields.from) + ", " +
               inQuotes(keys[1]) + ":" + inQuotes(fields.to) + ", " + inQuotes(keys[2]) + ":" +
               inQuotes(fields.instruction) + ", " + inQuotes(keys[3]) + ":" +
               inQuotes(fields.message) + ", " + inQuotes(keys[4]) + ":" +
               inQuotes(fields.timeValue) + ", " + inQuotes(keys[5]) + ":" + inQuotes(hash) +
               after + "}";
    }
};

// The part of a received message that the refusal line shows: the text up to
// its first zero byte, as far as it fits the log buffer.
std::string shownText(const std::string &bytes) {
    // Without a zero byte find gives npos, the largest size, and the minimum is then the log
    // limit; substr stops at the end of a shorter text.
    return bytes.substr(0, std::min(bytes.find('\0'), logDataLimit));
}

// A message has one outcome, and each has its own full set of log lines in expectOutcome. A stale
// message logs no digest line, and one with a wrong digest logs no time lines.
enum class Outcome {
    ActedOn,   // verified; the four field lines
    TooLong,   // 4096 bytes or more: refused before it is read
    Stale,     // the "Replay attack" lines (an envelope that cannot be read has time 0)
    WrongHash, // fresh, but the digest test fails
};

struct Case {
    // The first three members are given in braces at push_back. The others keep their defaults
    // unless set through cases.back(), which has to follow its own push_back before the next case
    // is added.
    const char *name;
    Outcome outcome;
    // Makes the bytes to push, stamped at the moment of pushing.
    std::function<std::string(const std::string &channel)> bytes;
    // ActedOn: the From and Message texts the receiver logs.
    std::string from = "tester";
    // Works on the pushed bytes, so that a case whose Message depends on the envelope's size can
    // derive it from what was really sent.
    std::function<std::string(const std::string &bytes)> message = [](const std::string &) {
        return std::string("m");
    };
    // Stale: the message time the receiver reports, when the case knows it.
    std::function<std::string(const std::string &bytes)> messageTime;
};

std::string repeatedPairs(int count) {
    std::string pairs;
    for (int index = 0; index < count; ++index) {
        // Each pair adds two tokens, a key and a value. A count of 2 gives `, "x0":"0", "x1":"1"`,
        // ready to stand after the HashValue pair.
        pairs += ", \"x" + std::to_string(index) + "\":\"" + std::to_string(index) + "\"";
    }
    return pairs;
}

// An envelope whose Message is padded so the text has exactly `length` bytes.
std::string envelopeOfLength(const std::string &channel, std::size_t length) {
    Envelope envelope;
    envelope.fields.to = channel;
    envelope.fields.message = "";
    // Measures the envelope with an empty Message, and by the way stamps its time, so the second
    // text differs only in padding and digest. If the bare envelope took 200 bytes, a length of
    // 4094 would need 3894 of padding. The length must not be below the bare size, or the
    // subtraction wraps around.
    const std::size_t base = envelope.text().size();
    envelope.fields.message = std::string(length - base, 'L');
    const std::string text = envelope.text();
    EXPECT_EQ(text.size(), length);
    return text;
}

// An envelope that cannot be read has no TimeValue: message time 0.
std::string zeroTime(const std::string &) {
    return "0";
}

// The first 16 characters of the TimeValue as one hexadecimal number.
std::string leadingTimeValue(const std::string &bytes) {
    const std::string key = "\"TimeValue\":\"";
    // The key is sought with its colon and opening quote, just as Envelope::text() writes them, so
    // the digits begin right behind it.
    const std::string digits = bytes.substr(bytes.find(key) + key.size(), 16);
    char text[32] = {};
    // Printing the number again drops its leading zeros: `0000000012345678` becomes `12345678`,
    // the form expected in the log.
    std::snprintf(text, sizeof text, "%llx", std::strtoull(digits.c_str(), nullptr, 16));
    return text;
}

std::vector<Case> badInputCases() {
    // The envelope's time stays empty here and is stamped when text() runs, which is when the test
    // calls `bytes`. Stamped while the list is built, the later cases could grow stale before
    // their turn. The cases capture this lambda by value because they outlive the function.
    const auto plain = [](const std::string &channel) {
        Envelope envelope;
        envelope.fields.to = channel;
        return envelope;
    };
    std::vector<Case> cases;
    cases.push_back({"an empty message", Outcome::Stale, [](const std::string &) { return ""; }});
    cases.back().messageTime = zeroTime;
    // Built by count, since a string made from the literal "\0" would be empty and repeat the case
    // before.
    cases.push_back({"a zero byte alone", Outcome::Stale,
                     [](const std::string &) { return std::string(1, '\0'); }});
    cases.back().messageTime = zeroTime;
    cases.push_back({"a zero byte inside the envelope cuts it short", Outcome::Stale,
                     [plain](const std::string &channel) {
                         std::string text = plain(channel).text();
                         // `"Message":"` is 11 characters long, so the zero lands between the
                         // value's opening quote and its `m`. What stands before the zero ends
                         // inside an open string, without a TimeValue.
                         text.insert(text.find("\"Message\"") + 11, 1, '\0');
                         return text;
                     }});
    cases.back().messageTime = zeroTime;
    cases.push_back({"bytes after the terminating zero are not looked at", Outcome::ActedOn,
                     [plain](const std::string &channel) {
                         // The digest was made for the envelope alone, and the tail is broken
                         // JSON: the message could not be acted on if the tail were read.
                         return plain(channel).text() + std::string(1, '\0') + "{\"From\":\"x\"";
                     }});

    // Sizes around the 4096-byte receive buffer, with and without the zero
    // byte that a sender sends after the text.
    for (const auto &[name, textLength, zero, outcome] :
         std::vector<std::tuple<const char *, std::size_t, bool, Outcome>>{
             {"a message of 4095 bytes: a text of 4094 and its zero", 4094, true, Outcome::ActedOn},
             {"a message of 4095 bytes without a zero", 4095, false, Outcome::ActedOn},
             {"a message of 4096 bytes: a text of 4095 and its zero", 4095, true, Outcome::TooLong},
             {"a message of 4096 bytes without a zero", 4096, false, Outcome::TooLong},
         }) {
        // The limit counts the bytes that arrive, zero included: a text of 4095 passes without its
        // zero and is refused with it.
        cases.push_back({name, outcome, [textLength, zero](const std::string &channel) {
                             const std::string text = envelopeOfLength(channel, textLength);
                             return zero ? text + std::string(1, '\0') : text;
                         }});
        // The Message text is the padding, the only L of the envelope.
        cases.back().message = [](const std::string &bytes) {
            // Counting gives the whole padding back; expectOutcome then cuts it to the 511
            // characters that a log line shows.
            return std::string(
                static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), 'L')), 'L');
        };
    }
    // The refusal line still shows the beginning of such a message, here 511 times `A`.
    cases.push_back({"65,536 bytes", Outcome::TooLong,
                     [](const std::string &) { return std::string(65536, 'A'); }});

    cases.push_back({"63 tokens", Outcome::ActedOn, [plain](const std::string &channel) {
                         Envelope envelope = plain(channel);
                         // The object is one token and its six pairs are twelve, which makes 13;
                         // 25 more pairs add 50, so 63 in all.
                         envelope.after = repeatedPairs(25);
                         return envelope.text();
                     }});
    cases.push_back({"65 tokens", Outcome::Stale, [plain](const std::string &channel) {
                         Envelope envelope = plain(channel);
                         // One pair more than in the case before: 13 + 52 = 65 tokens. The
                         // envelope is otherwise right, digest and time included, so the count
                         // alone makes it unreadable.
                         envelope.after = repeatedPairs(26);
                         return envelope.text();
                     }});
    cases.back().messageTime = zeroTime;
    // Valid JSON, but the object, the key, the array and its 300 elements make 303 tokens, far
    // beyond the 65 already refused.
    cases.push_back({"an array of 300 elements", Outcome::Stale, [](const std::string &) {
                         std::string text = "{\"From\":[";
                         for (int index = 0; index < 300; ++index) {
                             text += (index == 0 ? "" : ",") + std::to_string(index);
                         }
                         return text + "]}";
                     }});
    cases.back().messageTime = zeroTime;
    cases.push_back({"an object as the From value is read as its text", Outcome::ActedOn,
                     [plain](const std::string &channel) {
                         Envelope envelope = plain(channel);
                         // The same text serves as the value and as the input of the digest, so
                         // the digest matches only if the receiver takes the object's raw text as
                         // From. The inner pair adds two tokens, an even number, unlike the array
                         // in the next case.
                         envelope.fields.from = "{\"a\":\"b\"}";
                         envelope.fromValue = [](const std::string &text) { return text; };
                         return envelope.text();
                     }});
    cases.back().from = "{\"a\":\"b\"}";
    cases.push_back({"an array before the fields shifts every key", Outcome::Stale,
                     [plain](const std::string &channel) {
                         Envelope envelope = plain(channel);
                         // The key, the array and its element are three tokens. Taken two by two,
                         // the tokens after them pair up wrongly: `From` falls in a value's place,
                         // and so does `TimeValue`, which is then not found as a key.
                         envelope.before = "\"Extra\":[1], ";
                         return envelope.text();
                     }});
    cases.back().messageTime = zeroTime;
    // Well-formed and only 40 tokens, so the token count is not what refuses it: there is no
    // TimeValue to find, and the time is 0.
    cases.push_back({"arrays nested 40 deep", Outcome::Stale, [](const std::string &) {
                         return std::string(40, '[') + std::string(40, ']');
                     }});
    cases.back().messageTime = zeroTime;
    cases.push_back({"an unterminated string", Outcome::Stale, [](const std::string &channel) {
                         return "{\"From\":\"tester\", \"To\":\"" + channel;
                     }});
    cases.back().messageTime = zeroTime;
    cases.push_back({"an escape cut off at the end", Outcome::Stale,
                     [](const std::string &) { return std::string("{\"From\":\"abc\\"); }});
    cases.back().messageTime = zeroTime;
    cases.push_back({"an unclosed object", Outcome::Stale, [plain](const std::string &channel) {
                         std::string text = plain(channel).text();
                         // Only the closing brace goes; all six fields are still complete. The
                         // expected time of 0 shows that nothing is taken from a text that does
                         // not parse as a whole.
                         text.pop_back();
                         return text;
                     }});
    cases.back().messageTime = zeroTime;

    // The same bytes serve two cases: between quotes they pass through to the digest and the log
    // unchanged, bare they make the envelope unreadable.
    const std::string invalidUtf8 = "\xff\xfe\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80";
    cases.push_back({"invalid UTF-8 inside a string is taken as it is", Outcome::ActedOn,
                     [plain, invalidUtf8](const std::string &channel) {
                         Envelope envelope = plain(channel);
                         envelope.fields.message = invalidUtf8;
                         return envelope.text();
                     }});
    cases.back().message = [invalidUtf8](const std::string &) { return invalidUtf8; };
    cases.push_back({"invalid UTF-8 in an unquoted value", Outcome::Stale,
                     [plain, invalidUtf8](const std::string &channel) {
                         Envelope envelope = plain(channel);
                         envelope.before = "\"Extra\":" + invalidUtf8 + ", ";
                         return envelope.text();
                     }});
    cases.back().messageTime = zeroTime;

    cases.push_back({"a duplicate key after the fields: the first one counts", Outcome::ActedOn,
                     [plain](const std::string &channel) {
                         Envelope envelope = plain(channel);
                         // Both spellings are tried because keys match in any case. The digest was
                         // made over `tester`, so the message passes only if the earlier From is
                         // the one read.
                         envelope.after = ", \"From\":\"intruder\", \"from\":\"intruder\"";
                         return envelope.text();
                     }});
    cases.push_back({"a duplicate key before the fields: the first one counts", Outcome::WrongHash,
                     [plain](const std::string &channel) {
                         Envelope envelope = plain(channel);
                         // Now the added pair comes first and is the one read. The time is fresh,
                         // but the digest was made over `tester`, so the digest test fails.
                         envelope.before = "\"From\":\"intruder\", ";
                         return envelope.text();
                     }});
    cases.push_back({"keys in other cases", Outcome::ActedOn, [plain](const std::string &channel) {
                         Envelope envelope = plain(channel);
                         envelope.keys = {"from",    "TO",        "instruction",
                                          "MESSAGE", "timevalue", "HASHVALUE"};
                         return envelope.text();
                     }});
    cases.push_back({"a differently cased duplicate before the fields", Outcome::WrongHash,
                     [plain](const std::string &channel) {
                         Envelope envelope = plain(channel);
                         // Fails like the exact duplicate, which shows that the first match wins
                         // even when a later key is spelled exactly.
                         envelope.before = "\"FROM\":\"intruder\", ";
                         return envelope.text();
                     }});

    cases.push_back({"a TimeValue of 20 characters: only the first 16 count", Outcome::ActedOn,
                     [plain](const std::string &channel) {
                         Envelope envelope = plain(channel);
                         char padded[32] = {};
                         // Padding with zeros to 16 digits keeps the number the same and puts the
                         // four added characters at positions 17 to 20, outside what counts.
                         std::snprintf(padded, sizeof padded, "%016llx",
                                       std::strtoull(currentTimeValue().c_str(), nullptr, 16));
                         envelope.fields.timeValue = std::string(padded) + "abcd";
                         return envelope.text();
                     }});
    cases.push_back({"a TimeValue of 20 characters whose first 16 are not the time", Outcome::Stale,
                     [plain](const std::string &channel) {
                         Envelope envelope = plain(channel);
                         char padded[32] = {};
                         // Four more zeros in front push the last four digits out of the first 16.
                         // A time of `123456789abc` is written `00000000123456789abc`, is read as
                         // `0000000012345678`, and so is far too old. The digest is made over the
                         // same 16 characters; the time is what fails.
                         std::snprintf(padded, sizeof padded, "0000%016llx",
                                       std::strtoull(currentTimeValue().c_str(), nullptr, 16));
                         envelope.fields.timeValue = padded;
                         return envelope.text();
                     }});
    cases.back().messageTime = leadingTimeValue;
    cases.push_back({"a TimeValue with a character that is not hexadecimal", Outcome::Stale,
                     [plain](const std::string &channel) {
                         Envelope envelope = plain(channel);
                         std::string time = currentTimeValue();
                         // messageTime stays unset for this case, so expectOutcome checks only how
                         // the line with the message's time begins, not the number in it.
                         time.back() = 'g';
                         envelope.fields.timeValue = time;
                         return envelope.text();
                     }});
    for (const auto &[name, change] :
         std::vector<std::pair<const char *, std::function<std::string(std::string)>>>{
             {"a HashValue one character short", [](std::string hash) { return hash.substr(1); }},
             {"a HashValue one character long", [](std::string hash) { return hash + "0"; }},
             {"a HashValue in lower case",
              [](std::string hash) {
                  // The digits are the same and only the case of the letters changes, so the
                  // refusal shows that the digests are compared as exact text.
                  for (char &character : hash) {
                      character = static_cast<char>(std::tolower(character));
                  }
                  return hash;
              }},
         }) {
        cases.push_back({name, Outcome::WrongHash, [plain, change](const std::string &channel) {
                             Envelope envelope = plain(channel);
                             // Stamped here and not left to text(), which would come too late:
                             // hashValueOf needs the time first. Both then use the same one, so
                             // the change to the digest is the only thing wrong.
                             envelope.fields.timeValue = currentTimeValue();
                             envelope.hashValue = change(hashValueOf(envelope.fields));
                             return envelope.text();
                         }});
    }
    return cases;
}

using pellandra::test::RawPush;

using pellandra::test::receiverWaits;

bool startsWith(const std::string &text, const std::string &prefix) {
    // A backward search from position 0 can match only at the very start, so the rest of the line
    // is not searched.
    return text.rfind(prefix, 0) == 0;
}

// The lines that end one message's handling: its refusal or its last field line.
std::size_t handledCount(const LoggedHost &host, const std::string &channel) {
    std::size_t count = 0;
    for (const std::string &line : host.logLines()) {
        // Each outcome logs exactly one of these two lines, as its last. When the count rises, the
        // lines before it are there too and can be compared as a complete set.
        count += startsWith(line, "[PellandraIPC][Warning] [" + channel + "] Message: ") ||
                 startsWith(line, "[PellandraIPC][Normal] [" + channel + "] Receive message: ");
    }
    return count;
}

// `lines` has to hold the lines of this one message and no others, since the lists are compared
// whole: an additional line fails as surely as an absent one.
void expectOutcome(const Case &c, const std::string &channel, const std::string &bytes,
                   const std::vector<std::string> &lines) {
    const std::string head = "[" + channel + "] ";
    // Shared by the three refusing outcomes: alone for TooLong, after three lines for Stale, after
    // one for WrongHash.
    const std::vector<std::string> refusal = {
        "[PellandraIPC][Warning] " + head + "Verify PellandraMessage fail",
        "[PellandraIPC][Warning] " + head + "Message: " + shownText(bytes)};
    switch (c.outcome) {
    case Outcome::ActedOn: {
        // The digest's success comes first, then the four fields in a fixed order. A padding of
        // thousands of characters is expected as its first 511.
        const std::vector<std::string> expected = {
            "[PellandraIPC][Normal] PellandraMessage verify state: Success",
            "[PellandraIPC][Warning] " + head + "Receive nanomsg from: " + c.from,
            "[PellandraIPC][Normal] " + head + "Receive To: " + channel,
            "[PellandraIPC][Normal] " + head + "Receive instruction: Note",
            "[PellandraIPC][Normal] " + head +
                "Receive message: " + c.message(bytes).substr(0, logDataLimit)};
        EXPECT_EQ(lines, expected);
        break;
    }
    case Outcome::TooLong:
        EXPECT_EQ(lines, refusal);
        break;
    case Outcome::Stale:
        // Fatal, because the checks below index the first three lines and step past them. It
        // leaves this function only; the test itself goes on.
        ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
        EXPECT_TRUE(
            startsWith(lines[0], "[PellandraIPC][Warning] PellandraMessage now time value: "))
            << lines[0];
        // The receiver's own time in the line before cannot be known here, so it is matched by its
        // beginning; the message's time is matched in full when the case can tell it.
        if (!c.messageTime) {
            EXPECT_TRUE(startsWith(lines[1],
                                   "[PellandraIPC][Warning] PellandraMessage message time value: "))
                << lines[1];
        } else {
            EXPECT_EQ(lines[1], "[PellandraIPC][Warning] PellandraMessage message time value: " +
                                    c.messageTime(bytes));
        }
        EXPECT_EQ(lines[2], "[PellandraIPC][Warning] PellandraMessage verify fail: Replay attack");
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), refusal);
        break;
    case Outcome::WrongHash: {
        std::vector<std::string> expected = {
            "[PellandraIPC][Warning] PellandraMessage verify state: Fail"};
        expected.insert(expected.end(), refusal.begin(), refusal.end());
        EXPECT_EQ(lines, expected);
        break;
    }
    }
}

// One receiver process takes all the cases in turn, so a case that left it in a bad state would
// show in the ones after it. The sleep instruction at the end proves that it still obeys.
TEST(BadInput, EachMessageHasItsOutcomeAndTheReceiverActsOnSleepAfterwards) {
    const std::string channel = uniqueChannel("bad-input");
    LoggedHost receiving({"receive", channel, "final"});
    ASSERT_TRUE(receiving.waitUntilReceiving());
    RawPush push(channel);

    for (const Case &c : badInputCases()) {
        // The cases share the same assertions, so a failure is told apart only by this name.
        SCOPED_TRACE(c.name);
        // The receiver judges the envelope's time by its clock: a case is sent
        // again when the clock fell back at a month's end or leapt meanwhile.
        for (int attempt = 0;; ++attempt) {
            // The wait comes before the counts: lines of the message before are then not taken for
            // those of this one.
            ASSERT_TRUE(eventually([&] { return receiverWaits(channel); }));
            const std::size_t linesBefore = receiving.logLines().size();
            const std::size_t handledBefore = handledCount(receiving, channel);
            // Taken before the envelope is made, so that the span checked after the outcome
            // includes the moment of the envelope's own stamp.
            const std::int64_t sent = pellandra::test::currentTimeValue();
            const std::string bytes = c.bytes(channel);
            ASSERT_TRUE(push.push(bytes));
            ASSERT_TRUE(eventually([&] {
                return handledCount(receiving, channel) > handledBefore;
            })) << "no outcome logged";
            // Attempts 0 and 1 may be repeated, each with newly made bytes; the third is judged
            // whatever the clock did, so a case is pushed at most three times. The counts are
            // taken anew as well, which leaves out the lines of a dropped attempt.
            if (!pellandra::test::timeValueHeld(sent, pellandra::freshnessWindow) && attempt < 2) {
                continue;
            }
            const std::vector<std::string> all = receiving.logLines();
            // Only the lines added since the push are handed over.
            expectOutcome(
                c, channel, bytes,
                std::vector<std::string>(all.begin() + static_cast<long>(linesBefore), all.end()));
            break;
        }
        // Checked after each case, so that an ended process is put down to the message that ended
        // it and not to a later wait that runs out.
        ASSERT_TRUE(receiving.process().running());
    }

    ASSERT_TRUE(eventually([&] { return receiverWaits(channel); }));
    Envelope sleeping;
    sleeping.fields.to = channel;
    sleeping.fields.instruction = sleepInstruction;
    // An otherwise ordinary envelope with a right digest, followed by a zero byte as a sender
    // sends it. The time is stamped here, after all the cases have run.
    ASSERT_TRUE(push.push(sleeping.text() + std::string(1, '\0')));
    ASSERT_TRUE(exitedWith(receiving.finish(), 0));
    // The exit code, the printed result and the log have to agree: the receive call returned 0 and
    // the sleep phase ran exactly once.
    EXPECT_EQ(receiving.process().standardOutput(), "returned final=0\n");
    EXPECT_EQ(receiving.countLogged("[" + channel + "] Execute sleep phase"), 1u);
    EXPECT_FALSE(receiving.logged("Execute suicide phase"));
}

} // namespace
