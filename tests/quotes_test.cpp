// Double quotes and backslashes in a message's texts, sent through the
// library as a host sends them (ComputeHashValue, then SendMessage) to a live
// receiver: a text the receiver reads back as the host meant it arrives as
// such, and one it would read otherwise is refused before any connection.
#include "PellandraIPC.h"
#include "helpers/ReceiverProbe.h"
#include "support/CapturedLog.h"
#include "support/ClaimHost.h"
#include "support/LoggedHost.h"
#include "support/StampedRecord.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using pellandra::test::CapturedLog;
using pellandra::test::claimHost;
using pellandra::test::eventually;
using pellandra::test::exitedWith;
using pellandra::test::receiverWaits;
using pellandra::test::StampedRecord;
using pellandra::test::uniqueChannel;

namespace {

enum class Field { From, Instruction, Message };

struct Case {
    std::string name;
    Field field;
    std::string written;                // as the host writes it into the record
    std::optional<std::string> arrives; // as the receiver logs it; nothing: refused
    std::string refusedKey;             // the key the refusal names
};

// The receiver's line that tells the field of a message it took.
std::string receiverLine(const std::string &channel, Field field, const std::string &text) {
    const char *head = field == Field::From          ? "Receive nanomsg from: "
                       : field == Field::Instruction ? "Receive instruction: "
                                                     : "Receive message: ";
    return "[" + channel + "] " + head + text;
}

bool anyLineHolds(const std::vector<std::string> &lines, const std::string &text) {
    for (const std::string &line : lines) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Stamps and sends the record as a host should: an envelope that the sender
// or the receiver found stale is stamped again and sent again. The last
// result; `taken` counts the envelopes the receiver took.
int stampAndSend(StampedRecord &stamped, unsigned char &sent, int &taken) {
    while (true) {
        if (!stamped.stamp()) {
            ADD_FAILURE() << "cannot stamp: result " << PellandraMessage_GetLastResult();
            return PellandraMessage_GetLastResult();
        }
        sent = PellandraMessage_SendMessage(&stamped.record);
        const int result = PellandraMessage_GetLastResult();
        if (sent == 1) {
            ++taken;
        }
        if (result != PELLANDRA_RESULT_ENVELOPE_STALE && result != PELLANDRA_RESULT_REFUSED_STALE) {
            return result;
        }
    }
}

TEST(Quotes, TextsArriveAsTheReceiverReadsThemOrAreRefusedBeforeConnecting) {
    pellandra::test::SharedSecret::instance();
    CapturedLog log;
    const std::vector<Case> cases = {
        {"escaped quotes", Field::Message, R"(say \"hi\" there)", R"(say "hi" there)", ""},
        {"a bare quote", Field::Message, R"(say "hi" there)", std::nullopt, "Message"},
        {"escaped quotes at the start and the end", Field::Message, R"(\"quoted\")", R"("quoted")",
         ""},
        {"a bare quote at the end", Field::Message, R"(quoted")", std::nullopt, "Message"},
        // The first two backslashes are one escape: the quote is bare.
        {"two backslashes, then a quote", Field::Message, R"(a\\"b)", std::nullopt, "Message"},
        {"three backslashes, then a quote", Field::Message, R"(a\\\"b)", R"(a\\"b)", ""},
        // It would escape the quote that closes the text.
        {"a backslash at the end", Field::Message, R"(tail\)", std::nullopt, "Message"},
        {"two backslashes at the end", Field::Message, R"(tail\\)", R"(tail\\)", ""},
        {"a backslash and n stay two characters", Field::Message, R"(line\nnext)", R"(line\nnext)",
         ""},
        {"an escape the reader does not know", Field::Message, R"(C:\Users)", std::nullopt,
         "Message"},
        {"non-ASCII beside a quote", Field::Message, "caf\xc3\xa9\\\"\xc3\xbc\\\"",
         "caf\xc3\xa9\"\xc3\xbc\"", ""},
        {"an escaped quote in From", Field::From, R"(the \"app\")", R"(the "app")", ""},
        {"a bare quote in From", Field::From, R"(the "app")", std::nullopt, "From"},
        {"an escaped quote in the instruction", Field::Instruction, R"(Note \"x\")", R"(Note "x")",
         ""},
        {"a backslash at the end of the instruction", Field::Instruction, R"(Note\)", std::nullopt,
         "Instruction"},
    };
    const std::string channel = uniqueChannel("quotes");
    auto receiving = claimHost({"receive", channel, "1"});
    ASSERT_TRUE(receiving->waitUntilReceiving());
    ASSERT_TRUE(eventually([&] { return receiverWaits(channel); }));

    int taken = 0;
    std::vector<std::string> expectedLines;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StampedRecord stamped;
        stamped.to = channel;
        stamped.instruction = "Note";
        stamped.message = "plain";
        (c.field == Field::From          ? stamped.from
         : c.field == Field::Instruction ? stamped.instruction
                                         : stamped.message) = c.written;
        log.takeLines();
        unsigned char sent = 0;
        const int result = stampAndSend(stamped, sent, taken);
        const std::vector<std::string> lines = log.takeLines();
        if (c.arrives) {
            EXPECT_EQ(sent, 1);
            EXPECT_EQ(result, PELLANDRA_RESULT_RECEIVED_NOT_ACTED);
            expectedLines.push_back(receiverLine(channel, c.field, *c.arrives));
            continue;
        }
        EXPECT_EQ(sent, 0);
        EXPECT_EQ(result, PELLANDRA_RESULT_ENVELOPE_UNREADABLE);
        EXPECT_TRUE(anyLineHolds(lines, "[PellandraIPC][Warning] [" + channel +
                                            "] Envelope refused: a receiver would not read its " +
                                            c.refusedKey + " back"))
            << testing::PrintToString(lines);
        // Refused where an envelope would be sent, with nothing connected.
        EXPECT_TRUE(anyLineHolds(lines, "SendMessage state ready"));
        EXPECT_FALSE(anyLineHolds(lines, "nn_send"));
        EXPECT_FALSE(anyLineHolds(lines, "ipc state"));
    }

    StampedRecord sleeping;
    sleeping.to = channel;
    sleeping.instruction = PELLANDRA_INSTRUCTION_SLEEP;
    unsigned char sent = 0;
    EXPECT_EQ(stampAndSend(sleeping, sent, taken), PELLANDRA_RESULT_ACTED_ON);
    ASSERT_TRUE(exitedWith(receiving->finish(), 0));

    // Every text arrived as meant, signed as the receiver read it.
    for (const std::string &line : expectedLines) {
        EXPECT_TRUE(receiving->logged(line)) << line;
    }
    EXPECT_FALSE(receiving->logged("PellandraMessage verify state: Fail"));
    // The receiver took only the envelopes that were sent: a refused one
    // would have been judged too.
    const std::size_t refusedStale = receiving->countLogged("Replay attack");
    EXPECT_EQ(receiving->countLogged("Verify PellandraMessage fail"), refusedStale);
    EXPECT_EQ(receiving->countLogged("Receive nanomsg from: ") + refusedStale,
              static_cast<std::size_t>(taken));
    EXPECT_EQ(receiving->countLogged("Receive nanomsg from: "), expectedLines.size() + 1);
}

} // namespace
