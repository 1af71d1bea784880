// Hosts that the library must not fail: a thread cancelled in the middle of a
// call, lock objects that cannot be had at all, channel names longer than a
// local endpoint's path allows.
#include "Message/Digest.h"
#include "Tool/NamedLock.h"
#include "support/LockHolder.h"
#include "support/LoggedHost.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using pellandra::test::exitedWith;
using pellandra::test::LoggedHost;

namespace {

const std::string sleepInstruction = PELLANDRA_INSTRUCTION_SLEEP;

LoggedHost robustnessHost(const std::string &command, const std::string &channel) {
    LoggedHost::Options options;
    options.helper = "robustness_host";
    return LoggedHost({command, channel}, options);
}

// Processor time (user and system) that a process has used, in seconds.
double processorSeconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command name, which stands in parentheses.
    std::istringstream fields(content.substr(content.rfind(')') + 2));
    std::string field;
    unsigned long long userTicks = 0, systemTicks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) {
            userTicks = std::stoull(field);
        } else if (index == 15) {
            systemTicks = std::stoull(field);
        }
    }
    return static_cast<double>(userTicks + systemTicks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST(Robustness, SenderWithoutLockObjectsGivesUpAfterPacedAttemptsInsteadOfSpinningForEver) {
    const std::string channel = "starved-" + std::to_string(getpid());
    LoggedHost sending = robustnessHost("starved-send", channel);
    // Every attempt at the sender lock fails at once; paced, the sender sleeps
    // through them and gives up.
    ASSERT_TRUE(exitedWith(sending.finish(), 0)) << sending.process().standardOutput();
    EXPECT_NE(sending.process().standardOutput().find(
                  "result 0 code " + std::to_string(PELLANDRA_RESULT_LOCK_UNAVAILABLE)),
              std::string::npos)
        << sending.process().standardOutput();
    // Without a descriptor the log file cannot be opened either: the result
    // tells why.
}

// How a thread cancelled in the middle of a call ends: a thread that takes
// cancellation asynchronously ends as the call returns, one that takes it
// deferred at its next cancellation point after. Either way only once the
// call has recorded its result, which the thread's cleanup reads.
struct CancelledCall {
    std::string type;
    bool endsAsTheCallReturns;
};
const CancelledCall cancelledCalls[] = {
    {"deferred", false},
    {"asynchronous", true},
};

// Whether the host writes the line on its standard output; false as soon as
// it ends without, as a host that aborts does.
bool hostSays(LoggedHost &host, const std::string &line) {
    const auto said = [&] {
        return host.process().standardOutput().find(line) != std::string::npos;
    };
    pellandra::test::eventually([&] { return said() || !host.process().running(); });
    return said();
}

TEST(Robustness, CancelledReceiverThreadEndsAfterItsCallAndLeavesTheChannelToTheNext) {
    for (const CancelledCall &call : cancelledCalls) {
        SCOPED_TRACE(call.type);
        const std::string channel = pellandra::test::uniqueChannel("cancelled-" + call.type);
        LoggedHost::Options options;
        options.helper = "robustness_host";
        LoggedHost receiving({"cancel-receiver", channel, call.type}, options);
        ASSERT_TRUE(receiving.waitUntilReceiving());
        ASSERT_TRUE(hostSays(receiving, "cancel requested"));
        LoggedHost sleeping({"send", channel, "1", sleepInstruction, "stop"});
        ASSERT_TRUE(exitedWith(sleeping.finish(), 0));
        // Only once the cancelled thread is gone does a new one wait.
        ASSERT_TRUE(hostSays(receiving, "receiving again"))
            << receiving.finish() << receiving.process().standardError();
        LoggedHost sleepingAgain({"send", channel, "1", sleepInstruction, "again"});
        ASSERT_TRUE(exitedWith(sleepingAgain.finish(), 0));

        const int status = receiving.finish(20s);
        EXPECT_TRUE(exitedWith(status, 0)) << status << receiving.process().standardError();
        const std::string returnedOnSleep = std::to_string(PELLANDRA_RESULT_RETURNED_ON_SLEEP);
        EXPECT_EQ(receiving.process().standardOutput(),
                  std::string("cancel requested\n") +
                      (call.endsAsTheCallReturns ? "" : "receiver returned\n") +
                      "ended by cancellation, last result " + returnedOnSleep +
                      "\njoined, cancelled\nreceiving again\nnext receiver returned, last result " +
                      returnedOnSleep + "\n");
        EXPECT_EQ(receiving.countLogged("[" + channel + "] Execute sleep phase"), 2u);
    }
}

// The sender is held at the sender lock, which another process has, while it
// is cancelled; once the lock is given back it finishes the send with the
// cancellation pending, gives the lock back and only then ends.
TEST(Robustness, CancelledSenderThreadEndsAfterItsCallAndLeavesTheSenderLockFree) {
    for (const CancelledCall &call : cancelledCalls) {
        SCOPED_TRACE(call.type);
        const std::string channel = pellandra::test::uniqueChannel("cancelled-sender-" + call.type);
        const pellandra::OwnedText digest = pellandra::digestText(channel.c_str());
        pellandra::test::LockHolder senderLock(
            {"lock:" +
                 pellandra::platform::utf16ToUtf8(
                     pellandra::buildLockName(pellandra::senderLockPrefix, digest.get())) +
                 ":0",
             "signal", "unlock"});
        ASSERT_TRUE(senderLock.says("lock taken")) << senderLock.output();

        LoggedHost::Options options;
        options.helper = "robustness_host";
        LoggedHost sending({"cancel-sender", channel, call.type}, options);
        // In the call, and unable to leave it while the lock is held.
        ASSERT_TRUE(pellandra::test::eventually(
            [&] { return sending.logged("[" + channel + "] SendMessage target exist"); }));
        sending.process().kill(SIGUSR1);
        ASSERT_TRUE(hostSays(sending, "cancel requested"));
        senderLock.process().kill(SIGUSR1);
        ASSERT_TRUE(senderLock.says("unlock ok")) << senderLock.output();

        const int status = sending.finish(30s);
        ASSERT_TRUE(exitedWith(status, 0)) << status << sending.process().standardError();
        // The note waited for its turn: on a loaded machine its time value may
        // have gone stale meanwhile, which the sender refuses.
        const std::string output = sending.process().standardOutput();
        const std::string delivered = std::to_string(PELLANDRA_RESULT_RECEIVED_NOT_ACTED);
        const std::string stale = std::to_string(PELLANDRA_RESULT_ENVELOPE_STALE);
        const bool noteDelivered = !sending.logged("[" + channel + "] Envelope refused");
        const std::string ended =
            "ended by cancellation, last result " + (noteDelivered ? delivered : stale) + "\n";
        EXPECT_EQ(output, std::string("receiving\ncancel requested\n") +
                              (call.endsAsTheCallReturns ? "" : "send returned\n") + ended +
                              "joined, cancelled\nsender lock free\nnext send 1, last result " +
                              std::to_string(PELLANDRA_RESULT_ACTED_ON) + "\nreceiver returned, last result " +
                              std::to_string(PELLANDRA_RESULT_RETURNED_ON_SLEEP) + "\n");
        EXPECT_EQ(pellandra::test::arrivedMessages(sending, channel).count("cancelled sender"),
                  noteDelivered ? 1u : 0u);
    }
}

TEST(Robustness, ChannelNamesMustFitTheLocalEndpointPath) {
    // "/tmp/" NAME ".ipc" must fit the 107 bytes of a socket path.
    const std::string longest =
        std::string(98 - 8, 'n') + std::to_string(getpid() % 100000000 + 100000000).substr(1);
    ASSERT_EQ(longest.size(), 98u);
    LoggedHost receiving({"receive", longest, "final"});
    ASSERT_TRUE(receiving.waitUntilReceiving());
    LoggedHost sleeping({"send", longest, "1", sleepInstruction, "fits"});
    ASSERT_TRUE(exitedWith(sleeping.finish(), 0));
    ASSERT_TRUE(exitedWith(receiving.finish(), 0));

    const std::string tooLong = longest + "x";
    LoggedHost refusedReceiver({"receive", tooLong, "final"});
    LoggedHost refusedSender({"send", tooLong, "1", sleepInstruction, "too long"});
    ASSERT_TRUE(exitedWith(refusedReceiver.finish(10s), 0));
    ASSERT_TRUE(exitedWith(refusedSender.finish(10s), 1));
    const std::string problem =
        "channel name is longer than the 98 bytes an endpoint allows: refused";
    EXPECT_TRUE(refusedReceiver.logged("[" + tooLong + "] Receiver: " + problem));
    EXPECT_TRUE(refusedSender.logged("[" + tooLong + "] To: " + problem));
    EXPECT_FALSE(refusedReceiver.logged("Binding channel"));
    EXPECT_FALSE(refusedSender.logged("IPC channel"));
}

} // namespace
