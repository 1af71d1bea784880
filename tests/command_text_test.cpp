// The pellandra command's words on every system: a channel name beyond ASCII
// reaches the library from its command line and comes back in its output as
// UTF-8, a word that no UTF-8 text can hold is refused, and its help names
// the places of the system it runs on.
#include "helpers/ReceiverProbe.h"
#include "support/LoggedHost.h"
#include "support/StampedRecord.h"
#include "support/TestSupport.h"
#include "support/ToolRun.h"

#include "PellandraIPC.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace {

using pellandra::test::ChildProcess;
using pellandra::test::eventually;
using pellandra::test::exitedWith;
using pellandra::test::LoggedHost;
using pellandra::test::receiverWaits;
using pellandra::test::runTool;
using pellandra::test::SharedSecret;
using pellandra::test::StampedRecord;
using pellandra::test::ToolOutcome;
using pellandra::test::toolPath;
using pellandra::test::uniqueChannel;
using pellandra::test::withoutCarriageReturns;

// "kanäl": an a with diaeresis, two bytes in UTF-8, one character that the
// ANSI code pages hold in one byte of their own.
const std::string unicodeName = "kan\xC3\xA4l";

ChildProcess::Options withSharedSecret() {
    ChildProcess::Options options;
    options.environment["PELLANDRA_SECRET_FILE"] = SharedSecret::instance().path().string();
    return options;
}

// A sleep instruction from this process, a host of the library's C calls.
int sendSleep(const std::string &channel) {
    StampedRecord stamped;
    stamped.from = "text-test";
    stamped.to = channel;
    stamped.instruction = PELLANDRA_INSTRUCTION_SLEEP;
    if (!stamped.stamp() || PellandraMessage_SendMessage(&stamped.record) != 1) {
        return -1;
    }
    return PellandraMessage_GetLastResult();
}

TEST(CommandText, ReceiverOnAUnicodeChannelActsOnAHostsSend) {
    const std::string channel = uniqueChannel("receive-" + unicodeName);
    LoggedHost::Options options;
    options.program = toolPath;
    LoggedHost receiving({"receive", channel}, options);
    ASSERT_TRUE(
        eventually([&] { return receiverWaits(channel) || !receiving.process().running(); }));
    ASSERT_TRUE(receiving.process().running()) << receiving.process().standardError();

    EXPECT_EQ(sendSleep(channel), PELLANDRA_RESULT_ACTED_ON);
    EXPECT_TRUE(exitedWith(receiving.finish(), 0)) << receiving.process().standardError();
    EXPECT_EQ(withoutCarriageReturns(receiving.process().standardOutput()),
              "pellandra: receiver on " + channel + " returned\n");
    // The library had the name in UTF-8: its log lines carry it so.
    EXPECT_TRUE(
        receiving.logged("[" + channel + "] Receive instruction: " + PELLANDRA_INSTRUCTION_SLEEP));
}

TEST(CommandText, SendToAUnicodeChannelIsActedOnByAHostsReceiver) {
    const std::string channel = uniqueChannel("send-" + unicodeName);
    const ChildProcess::Options options = withSharedSecret();
    std::future<int> receiver = std::async(std::launch::async, [&channel] {
        PellandraMessage_Receiver(channel.c_str(), nullptr);
        return PellandraMessage_GetLastResult();
    });
    ASSERT_TRUE(eventually([&] { return receiverWaits(channel); }));

    const ToolOutcome sent = runTool({"send", "--to", channel, "--sleep"}, options);
    EXPECT_TRUE(exitedWith(sent.status, 0)) << sent.error;
    EXPECT_EQ(withoutCarriageReturns(sent.output),
              "pellandra: acted on: the receiver on " + channel +
                  " took the sleep instruction and acts on it\n");
    EXPECT_EQ(sent.error, "");
    if (!exitedWith(sent.status, 0)) {
        sendSleep(channel); // the receiver must end for the test to end
    }
    EXPECT_EQ(receiver.get(), PELLANDRA_RESULT_RETURNED_ON_SLEEP);
}

// Windows hands a program its words in UTF-16, where a word may hold a
// surrogate without its partner; nothing in UTF-8 stands for it, and taking
// a replacement character instead would make another channel's name.
TEST(CommandText, WordThatNoUtf8TextHoldsIsRefused) {
#ifndef _WIN32
    GTEST_SKIP() << "POSIX hands over bytes as they are; a channel name that is not UTF-8 is "
                    "refused by the channel check (command_test)";
#else
    struct Case {
        const char *name;
        std::u16string channel;
        std::string mention;
    };
    const std::u16string kan = u"kan";
    const Case cases[] = {
        {"a high surrogate alone", kan + char16_t(0xD800) + u"l",
         "character 4 is an unpaired UTF-16 surrogate (U+D800)"},
        {"a low surrogate alone", kan + char16_t(0xDC00) + u"l", "(U+DC00)"},
        {"a high surrogate at the end", kan + char16_t(0xD83D), "character 4"},
        {"a pair in reverse", kan + char16_t(0xDE00) + char16_t(0xD83D), "(U+DE00)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess command(toolPath, {u"send", u"--to", c.channel, u"--sleep"},
                             withSharedSecret());
        const std::optional<int> status = command.wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(exitedWith(*status, 2)) << "status " << *status;
        const std::string error = withoutCarriageReturns(command.standardError());
        EXPECT_TRUE(error.starts_with("pellandra: argument 3 is no valid text: ")) << error;
        EXPECT_NE(error.find(c.mention), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), error.size() - 1) << "one line: " << error;
        EXPECT_EQ(command.standardOutput(), "");
    }
    // A whole pair is a character like any other: the name reaches the
    // library, which finds no receiver on it.
    const std::u16string paired = kan + char16_t(0xD83D) + char16_t(0xDE00) + u"-" +
                                  pellandra::platform::utf8ToUtf16(uniqueChannel("pair"));
    ChildProcess command(toolPath, {u"send", u"--to", paired, u"--sleep"}, withSharedSecret());
    const std::optional<int> status = command.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(exitedWith(*status, 1)) << command.standardError();
    EXPECT_NE(command.standardError().find("kan\xF0\x9F\x98\x80-"), std::string::npos)
        << command.standardError();
#endif
}

TEST(CommandText, HelpNamesThePlacesOfThisSystem) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> mentions;
        std::vector<std::string> strangers; // words of the other system
    };
#ifdef _WIN32
    const std::vector<Case> cases = {
        {{"secret", "generate", "--help"},
         {"access list", "%PELLANDRA_SECRET_FILE%", "%APPDATA%\\pellandra\\envelope-secret"},
         {"0600", "~/.config", "XDG_CONFIG_HOME", "$"}},
        {{"--help"}, {"ZOVPellandra.ini", "the Windows directory"}, {"$WINDIR", "/etc"}},
    };
#else
    const std::vector<Case> cases = {
        {{"secret", "generate", "--help"},
         {"mode 0600", "$PELLANDRA_SECRET_FILE", "$XDG_CONFIG_HOME/pellandra/envelope-secret",
          "~/.config/pellandra/envelope-secret"},
         {"APPDATA", "%", "access list"}},
        {{"--help"}, {"ZOVPellandra.ini", "$WINDIR (else /etc)"}, {"Windows directory"}},
    };
#endif
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const ToolOutcome help = runTool(c.arguments, {});
        EXPECT_TRUE(exitedWith(help.status, 0)) << help.error;
        for (const std::string &mention : c.mentions) {
            EXPECT_NE(help.output.find(mention), std::string::npos) << mention << " in\n"
                                                                    << help.output;
        }
        for (const std::string &stranger : c.strangers) {
            EXPECT_EQ(help.output.find(stranger), std::string::npos) << stranger << " in\n"
                                                                     << help.output;
        }
    }
}

} // namespace
