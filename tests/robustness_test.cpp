// Hosts that the library must not fail: a thread cancelled in the middle of a
// call, lock objects that cannot be had at all, channel names longer than a
// local endpoint's path allows.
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

TEST(Robustness, CancelledReceiverThreadEndsAfterItsCallInsteadOfAbortingTheHost) {
    const std::string channel = "cancelled-" + std::to_string(getpid());
    LoggedHost receiving = robustnessHost("cancel-receiver", channel);
    ASSERT_TRUE(receiving.waitUntilReceiving());
    ASSERT_TRUE(pellandra::test::eventually([&] {
        return receiving.process().standardOutput().find("cancel requested") != std::string::npos;
    }));
    LoggedHost sleeping({"send", channel, "1", sleepInstruction, "stop"});
    ASSERT_TRUE(exitedWith(sleeping.finish(), 0));
    const int status = receiving.finish(20s);
    EXPECT_TRUE(exitedWith(status, 0)) << status << receiving.process().standardError();
    EXPECT_EQ(receiving.process().standardOutput(),
              "cancel requested\nreceiver returned\njoined, cancelled\n");
    EXPECT_TRUE(receiving.logged("[" + channel + "] Execute sleep phase"));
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
