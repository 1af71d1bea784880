// The current library against the build before receipts: the command of that
// earlier commit (tests/CMakeLists.txt names it), built from the repository's
// history by scripts/build-earlier.sh, receives what the current library
// sends, and sends what a current receiver takes, and the two builds take a
// channel over from each other. The envelope, the endpoint and the channel's
// named locks are the same in both builds, so every instruction must be acted
// on either way; a sender of the current build answers an earlier receiver,
// which writes no receipts, as soon as the transport took the envelope,
// without waiting for one.
#include "PellandraIPC.h"
#include "helpers/HostSteps.h"
#include "helpers/ReceiverProbe.h"
#include "support/CapturedLog.h"
#include "support/LoggedHost.h"
#include "support/PrivateEndpoint.h"
#include "support/StampedRecord.h"
#include "support/TestSupport.h"
#include "support/ToolRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using pellandra::test::CapturedLog;
using pellandra::test::eventually;
using pellandra::test::exitedWith;
using pellandra::test::LoggedHost;
using pellandra::test::receiverWaits;
using pellandra::test::SharedSecret;
using pellandra::test::StampedRecord;
using pellandra::test::uniqueChannel;
using pellandra::test::withoutCarriageReturns;

namespace {

const std::filesystem::path earlierTool{PELLANDRA_EARLIER_TOOL_PATH};

// The earlier command as a host process with a log of its own and the
// test's shared secret.
LoggedHost earlierCommand(std::vector<std::string> arguments) {
    LoggedHost::Options options;
    options.program = earlierTool;
    return LoggedHost(std::move(arguments), options);
}

// Waits until a receiver of the channel sits in its receive call (it holds
// the ready lock, as a sender's probe finds), or the process that should run
// it has ended.
bool receiverWaitsOn(const std::string &channel, pellandra::test::ChildProcess &host) {
    return eventually([&] { return receiverWaits(channel) || !host.running(); }) && host.running();
}

// The lines of a send that the transport took, and nothing more: its
// endpoint, the receiver found and ready, the envelope and its length, and
// success.
void expectLinesOfASend(const std::vector<std::string> &lines, const std::string &channel,
                        const std::string &instruction, const std::string &message) {
    const std::string head = "[PellandraIPC][Normal] [" + channel + "] ";
    ASSERT_EQ(lines.size(), 6u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], head + "IPC channel: ipc:///tmp/" + channel + ".ipc");
    EXPECT_EQ(lines[1], head + "SendMessage target exist: " + channel);
    EXPECT_EQ(lines[2], head + "SendMessage state ready");
    const std::string envelopePrefix = head + "nn_send Message: ";
    ASSERT_EQ(lines[3].rfind(envelopePrefix, 0), 0u) << lines[3];
    const std::string envelope = lines[3].substr(envelopePrefix.size());
    EXPECT_TRUE(std::regex_match(
        envelope, std::regex(R"(\{"From":"app", "To":")" + channel + R"(", "Instruction":")" +
                             instruction + R"(", "Message":")" + message +
                             R"(", "TimeValue":"[0-9a-f]+", "HashValue":"[0-9A-F]{128}"\})")))
        << envelope;
    EXPECT_EQ(lines[4], "[PellandraIPC][Warning] [" + channel +
                            "] nn_send strlen: " + std::to_string(envelope.size() + 1));
    EXPECT_EQ(lines[5], head + "Send ipc state: Success");
}

// ---------------------------------------------------------------------------
// An earlier receiver, a current sender
// ---------------------------------------------------------------------------

TEST(Interop, EarlierReceiverActsOnWhatTheCurrentLibrarySends) {
    struct Case {
        std::string name;
        std::vector<std::string> receiveOptions;
        std::string instruction;
        std::string output;  // of the earlier command, with CHANNEL for the channel
        std::string logLine; // of the earlier receiver, after "[CHANNEL] "
    };
    const std::vector<Case> cases = {
        {"sleep",
         {},
         PELLANDRA_INSTRUCTION_SLEEP,
         "pellandra: receiver on CHANNEL returned\n",
         "Execute sleep phase"},
        {"suicide-final",
         {},
         PELLANDRA_INSTRUCTION_SUICIDE,
         "pellandra: suicide instruction received on CHANNEL\n"
         "pellandra: receiver on CHANNEL returned\n",
         "Final function mode"},
        // The library ends the earlier command inside its receiver call.
        {"suicide-exit", {"--exit-mode"}, PELLANDRA_INSTRUCTION_SUICIDE, "", "Exit mode"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string channel = uniqueChannel("interop-earlier-receiver-" + c.name);
        std::vector<std::string> arguments{"receive", channel};
        arguments.insert(arguments.end(), c.receiveOptions.begin(), c.receiveOptions.end());
        LoggedHost receiving = earlierCommand(arguments);
        ASSERT_TRUE(receiverWaitsOn(channel, receiving.process()))
            << receiving.process().standardError();

        CapturedLog sent;
        const std::string message = "from the current build";
        StampedRecord record;
        record.to = channel;
        record.instruction = c.instruction;
        record.message = message;
        ASSERT_TRUE(record.stamp()) << PellandraMessage_GetLastResult();
        EXPECT_EQ(PellandraMessage_SendMessage(&record.record), 1);
        EXPECT_EQ(PellandraMessage_GetLastResult(), PELLANDRA_RESULT_DELIVERED)
            << PellandraMessage_GetResultText(PellandraMessage_GetLastResult());
        // No wait for a receipt that the earlier receiver never writes: the
        // send logged what a send has always logged, and nothing more.
        expectLinesOfASend(sent.takeLines(), channel, c.instruction, message);

        const int status = receiving.finish();
        EXPECT_TRUE(exitedWith(status, 0))
            << "status " << status << ": " << receiving.process().standardError();
        EXPECT_EQ(withoutCarriageReturns(receiving.process().standardOutput()),
                  std::regex_replace(c.output, std::regex("CHANNEL"), channel));
        const std::string head = "[" + channel + "] ";
        for (const std::string &line :
             {head + "Receive nanomsg from: app", head + "Receive instruction: " + c.instruction,
              head + "Receive message: " + message, head + c.logLine}) {
            EXPECT_TRUE(receiving.logged(line)) << line << " missing in\n"
                                                << testing::PrintToString(receiving.logLines());
        }
    }
}

// ---------------------------------------------------------------------------
// A current receiver, an earlier sender
// ---------------------------------------------------------------------------

std::atomic<int> finalFunctionRuns{0};

void PELLANDRA_IPC_CALL countFinalFunctionRun() {
    ++finalFunctionRuns;
}

// A receiver of the current library on a thread of the test. A receiver that
// the test's instruction did not reach is sent the sleep instruction from
// here, so that the thread ends and the test reports the failure.
class ReceiverThread {
  public:
    ReceiverThread(std::string channel, PellandraFinalFunction finalFunction)
        : channel_(std::move(channel)), thread_([this, finalFunction] {
              PellandraMessage_Receiver(channel_.c_str(), finalFunction);
              result_ = PellandraMessage_GetLastResult();
              returned_ = true;
          }) {}
    ~ReceiverThread() {
        if (!returned_) {
            unsigned char sent = 0;
            pellandra::test::stampAndSend(channel_, PELLANDRA_INSTRUCTION_SLEEP,
                                          "the test gives up", sent);
        }
        thread_.join();
    }
    ReceiverThread(const ReceiverThread &) = delete;
    ReceiverThread &operator=(const ReceiverThread &) = delete;

    // The receiver call's last result once it returned.
    std::optional<int> result() {
        if (!eventually([&] { return returned_.load(); })) {
            return std::nullopt;
        }
        return result_.load();
    }

  private:
    std::string channel_;
    std::atomic<bool> returned_{false};
    std::atomic<int> result_{-1};
    std::thread thread_;
};

TEST(Interop, CurrentReceiverActsOnWhatTheEarlierCommandSends) {
    struct Case {
        std::string name;
        std::string sendOption;
        PellandraFinalFunction finalFunction;
        std::string instruction;
        int result;          // of the receiver call
        int finalRuns;       // of the final function
        std::string logLine; // of the receiver, after "[CHANNEL] "
    };
    const std::vector<Case> cases = {
        {"sleep", "--sleep", nullptr, PELLANDRA_INSTRUCTION_SLEEP,
         PELLANDRA_RESULT_RETURNED_ON_SLEEP, 0, "Execute sleep phase"},
        {"suicide", "--suicide", &countFinalFunctionRun, PELLANDRA_INSTRUCTION_SUICIDE,
         PELLANDRA_RESULT_FINAL_FUNCTION_RAN, 1, "Final function mode"},
    };
    SharedSecret::instance(); // before the receiver reads the secret
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string channel = uniqueChannel("interop-earlier-sender-" + c.name);
        finalFunctionRuns = 0;
        CapturedLog received;
        ReceiverThread receiving(channel, c.finalFunction);
        ASSERT_TRUE(eventually([&] { return receiverWaits(channel); }))
            << testing::PrintToString(received.lines());
#ifndef _WIN32
        // The receiver serves its private endpoint beside the shared one,
        // which is all that the earlier sender knows.
        EXPECT_TRUE(std::filesystem::is_socket(pellandra::test::privateEndpointPath(channel)));
#endif

        const std::string message = "from the earlier build";
        LoggedHost sending = earlierCommand(
            {"send", "--to", channel, c.sendOption, "--message", message, "--from", "earlier"});
        const int status = sending.finish();
        EXPECT_TRUE(exitedWith(status, 0))
            << "status " << status << ": " << sending.process().standardError()
            << testing::PrintToString(sending.logLines());
        EXPECT_TRUE(sending.logged("[" + channel + "] Send ipc state: Success"))
            << testing::PrintToString(sending.logLines());

        EXPECT_EQ(receiving.result(), c.result);
        EXPECT_EQ(finalFunctionRuns.load(), c.finalRuns);
        const std::vector<std::string> lines = received.lines();
        const std::string head = "[" + channel + "] ";
        for (const std::string &line : {head + "Receive nanomsg from: earlier",
                                        head + "Receive instruction: " + c.instruction,
                                        head + "Receive message: " + message, head + c.logLine}) {
            EXPECT_TRUE(std::any_of(
                lines.begin(), lines.end(),
                [&](const std::string &logged) { return logged.find(line) != std::string::npos; }))
                << line << " missing in\n"
                << testing::PrintToString(lines);
        }
    }
}

// ---------------------------------------------------------------------------
// A channel handed between the builds
// ---------------------------------------------------------------------------

// The receiver of one build ends, by the sleep instruction or killed, and a
// receiver of the other build takes the channel: a send of the current
// library gets the verdict from a current receiver and the transport's answer
// from an earlier one, whatever the receiver before it left on the channel's
// receipt board.
TEST(Interop, ChannelHandedBetweenBuildsAnswersAsItsNewHolderCan) {
    enum class Build { Current, Earlier };
    enum class End { Sleep, Killed };
    struct Case {
        std::string name;
        Build first;
        End firstEnds;
    };
    const std::vector<Case> cases = {
        {"current-slept-then-earlier", Build::Current, End::Sleep},
        {"current-killed-then-earlier", Build::Current, End::Killed},
        {"earlier-slept-then-current", Build::Earlier, End::Sleep},
        {"earlier-killed-then-current", Build::Earlier, End::Killed},
    };
    // The answer a send of the current library has from a receiver of the build.
    const auto answerOf = [](Build build) {
        return build == Build::Current ? PELLANDRA_RESULT_ACTED_ON : PELLANDRA_RESULT_DELIVERED;
    };
    const auto receiverOf = [](Build build, const std::string &channel) {
        return build == Build::Current ? LoggedHost({"receive", channel, "final"})
                                       : earlierCommand({"receive", channel});
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string channel = uniqueChannel("interop-handed-" + c.name);
        const Build second = c.first == Build::Current ? Build::Earlier : Build::Current;
        {
            LoggedHost first = receiverOf(c.first, channel);
            ASSERT_TRUE(receiverWaitsOn(channel, first.process()))
                << first.process().standardError();
            if (c.firstEnds == End::Sleep) {
                unsigned char sent = 0;
                EXPECT_EQ(pellandra::test::stampAndSend(channel, PELLANDRA_INSTRUCTION_SLEEP,
                                                        "to the first", sent),
                          answerOf(c.first));
                EXPECT_EQ(sent, 1);
            } else {
                first.process().kill(SIGKILL);
            }
            EXPECT_TRUE(first.process().wait().has_value());
        }

        LoggedHost next = receiverOf(second, channel);
        ASSERT_TRUE(receiverWaitsOn(channel, next.process())) << next.process().standardError();
        CapturedLog sentToNext;
        unsigned char sent = 0;
        EXPECT_EQ(pellandra::test::stampAndSend(channel, PELLANDRA_INSTRUCTION_SLEEP, "to the next",
                                                sent),
                  answerOf(second))
            << testing::PrintToString(sentToNext.lines());
        EXPECT_EQ(sent, 1);
        const int status = next.finish();
        EXPECT_TRUE(exitedWith(status, 0))
            << "status " << status << ": " << next.process().standardError();
        EXPECT_TRUE(next.logged("[" + channel + "] Receive message: to the next"))
            << testing::PrintToString(next.logLines());
    }
}

} // namespace
