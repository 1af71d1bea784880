// A channel handed from one receiver to the next, as hosts do it: receiver
// threads that end one after another while the next one waits, receivers of
// two processes taking turns, and a host whose exit takes long after its
// claim ended. Every handover is followed by a send that must reach the new
// holder; nothing is ordered by sleeps.
#include "PellandraIPC.h"
#include "Tool/NamedLock.h"
#include "helpers/HostSteps.h"
#include "helpers/ReceiverProbe.h"
#include "support/LoggedHost.h"
#include "support/StampedRecord.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <nng/compat/nanomsg/nn.h>
#include <nng/compat/nanomsg/pipeline.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using pellandra::test::eventually;
using pellandra::test::exitedWith;
using pellandra::test::LoggedHost;
using pellandra::test::receiverWaits;
using pellandra::test::splitLines;
using pellandra::test::uniqueChannel;

namespace {

const std::string sleepInstruction = PELLANDRA_INSTRUCTION_SLEEP;
const std::string suicideInstruction = PELLANDRA_INSTRUCTION_SUICIDE;

std::unique_ptr<LoggedHost> handoverHost(std::vector<std::string> arguments) {
    LoggedHost::Options options;
    options.helper = "handover_host";
    return std::make_unique<LoggedHost>(std::move(arguments), options);
}

// Sends as a host should; the result code of a delivered send, or its
// negation.
int send(const std::string &channel, const std::string &instruction, const std::string &message) {
    unsigned char delivered = 0;
    const int code = pellandra::test::stampAndSend(channel, instruction, message, delivered);
    return delivered == 1 ? code : -code;
}

// The results of the receiver calls that the hosts' "returned N result R"
// lines tell.
std::vector<int> returnedResults(const std::vector<std::unique_ptr<LoggedHost>> &hosts) {
    std::vector<int> results;
    for (const auto &host : hosts) {
        for (const std::string &line : splitLines(host->process().standardOutput())) {
            unsigned call = 0;
            int result = 0;
            if (std::sscanf(line.c_str(), "returned %u result %d", &call, &result) == 2) {
                results.push_back(result);
            }
        }
    }
    return results;
}

// Whether each host still runs, what it wrote to its standard error (a host
// that ended in a fault says why there), and the last lines it printed and
// logged, for a round that went wrong.
std::string lastWords(const std::vector<std::unique_ptr<LoggedHost>> &hosts) {
    std::string words;
    for (const auto &host : hosts) {
        words += host->process().running() ? "\nhost still runs" : "\nhost has ended";
        const std::string errors = host->process().standardError();
        if (!errors.empty()) {
            words += ", its standard error:\n" + errors;
        }
        const std::vector<std::string> printed = splitLines(host->process().standardOutput());
        const std::vector<std::string> logged = host->logLines();
        words += "\nhost printed " + std::to_string(printed.size()) + " lines, the last:";
        for (std::size_t index = printed.size() > 3 ? printed.size() - 3 : 0;
             index < printed.size(); ++index) {
            words += "\n  " + printed[index];
        }
        words += "\nand logged " + std::to_string(logged.size()) + " lines, the last:";
        for (std::size_t index = logged.size() > 40 ? logged.size() - 40 : 0; index < logged.size();
             ++index) {
            words += "\n  " + logged[index];
        }
    }
    return words;
}

TEST(Handover, EverySleepAfterAHandoverReachesTheNewHolder) {
    struct Case {
        std::string name;
        int hosts;
        int threadsAtOnce; // in each host
    };
    const std::vector<Case> cases = {
        {"threads-of-one-process", 1, 2},
        {"two-processes", 2, 1},
    };
    constexpr int handovers = 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string channel = uniqueChannel("handover-" + c.name);
        std::vector<std::unique_ptr<LoggedHost>> hosts;
        for (int host = 0; host < c.hosts; ++host) {
            hosts.push_back(handoverHost({"receive", channel, std::to_string(c.threadsAtOnce)}));
        }
        for (int round = 1; round <= handovers; ++round) {
            // A receiver waits in its receive call: the one that took the
            // channel after the previous sleep, never the one that got it.
            ASSERT_TRUE(eventually([&] { return receiverWaits(channel); }))
                << "no receiver took the channel for round " << round << lastWords(hosts);
            ASSERT_EQ(send(channel, sleepInstruction, "round " + std::to_string(round)),
                      PELLANDRA_RESULT_ACTED_ON)
                << "round " << round;
            ASSERT_TRUE(eventually([&] {
                return returnedResults(hosts).size() >= std::size_t(round);
            })) << "no receiver returned on the sleep of round "
                << round;
        }
        const std::vector<int> results = returnedResults(hosts);
        EXPECT_EQ(results.size(), static_cast<std::size_t>(handovers));
        EXPECT_EQ(std::count(results.begin(), results.end(), PELLANDRA_RESULT_RETURNED_ON_SLEEP),
                  static_cast<long>(results.size()));
        for (const auto &host : hosts) {
            EXPECT_FALSE(host->logged("Bind ipc state: Fail"));
            EXPECT_FALSE(host->logged("Endpoint removed under the receiver"));
            host->process().kill(SIGKILL);
        }
    }
}

// A host whose claim stays with its initial thread, or that ends through the
// exit mode, keeps the channel until its process is gone, however long its
// exit handlers take; a receiver that waits for the channel meanwhile takes
// it then, with the lines of a receiver that waited.
void handOverFromASlowExit(bool exitMode) {
    for (const int exitMilliseconds : {0, 1200, 2500, 10000}) {
        SCOPED_TRACE("exit handlers take " + std::to_string(exitMilliseconds) + " ms");
        const std::string channel =
            uniqueChannel("handover-slow-exit-" + std::to_string(exitMilliseconds));
        std::vector<std::string> arguments{"exit-slowly", channel,
                                           std::to_string(exitMilliseconds)};
        if (exitMode) {
            arguments.push_back("--exit-mode");
        }
        auto previous = handoverHost(arguments);
        ASSERT_TRUE(previous->waitUntilReceiving());
        std::vector<std::unique_ptr<LoggedHost>> next;
        next.push_back(handoverHost({"receive", channel, "1"}));
        ASSERT_TRUE(
            eventually([&] { return next[0]->logged("Wait for receiver get exist mutex lock"); }));

        ASSERT_EQ(send(channel, exitMode ? suicideInstruction : sleepInstruction, "end"),
                  PELLANDRA_RESULT_ACTED_ON);
        ASSERT_TRUE(eventually([&] {
            return next[0]->logged("Enable receiver get exist mutex lock");
        })) << next[0]->process().standardOutput();
        EXPECT_EQ(next[0]->countLogged("Wait for receiver get exist mutex lock"), 1u);
        ASSERT_TRUE(exitedWith(previous->finish(), 0));
        const std::string output = previous->process().standardOutput();
        EXPECT_NE(output.find("exit handlers run"), std::string::npos) << output;
        EXPECT_EQ(output.find("returned result") != std::string::npos, !exitMode) << output;

        ASSERT_TRUE(eventually([&] { return receiverWaits(channel); }));
        ASSERT_EQ(send(channel, sleepInstruction, "after"), PELLANDRA_RESULT_ACTED_ON);
        ASSERT_TRUE(eventually([&] { return !returnedResults(next).empty(); }));
        EXPECT_EQ(returnedResults(next), std::vector<int>{PELLANDRA_RESULT_RETURNED_ON_SLEEP});
        EXPECT_FALSE(next[0]->logged("Bind ipc state: Fail"));
        EXPECT_FALSE(next[0]->logged("Enable message receiver fail"));
        next[0]->process().kill(SIGKILL);
    }
}

TEST(Handover, AHostThatReturnsFromMainAndExitsSlowlyHandsTheChannelOnWhenGone) {
    handOverFromASlowExit(false);
}

TEST(Handover, AHostInTheExitModeWhoseExitTakesLongHandsTheChannelOnWhenGone) {
    handOverFromASlowExit(true);
}

// A receiver of another build that binds before it takes the exist lock may
// find the lock taken by one of ours, which then finds the address held: ours
// gives the lock back, so that the other goes on, and waits for the channel
// like any second receiver.
TEST(Handover, AReceiverThatBindsFirstIsNotKeptFromTheExistLockByOneThatWaitsForTheAddress) {
    const std::string channel = uniqueChannel("handover-binds-first");
    const int other = nn_socket(AF_SP, NN_PULL);
    ASSERT_GE(other, 0);
    ASSERT_GE(nn_bind(other, ("ipc:///tmp/" + channel + ".ipc").c_str()), 0);

    std::vector<std::unique_ptr<LoggedHost>> ours;
    ours.push_back(handoverHost({"receive", channel, "1"}));
    ASSERT_TRUE(
        eventually([&] { return ours[0]->logged("Wait for receiver get exist mutex lock"); }));
    const pellandra::WideText existLock =
        pellandra::buildLockName(pellandra::existLockPrefix, channel.c_str());
    std::optional<pellandra::LockHandle> taken;
    ASSERT_TRUE(eventually([&] {
        taken = pellandra::getMutexLock(&existLock, 0);
        return taken.has_value();
    })) << "the receiver that waits for the address kept the exist lock";

    // The other receiver ends: its endpoint first, then its exist lock.
    nn_close(other);
    taken->release();
    ASSERT_TRUE(eventually([&] { return receiverWaits(channel); }));
    ASSERT_EQ(send(channel, sleepInstruction, "after"), PELLANDRA_RESULT_ACTED_ON);
    ASSERT_TRUE(eventually([&] { return !returnedResults(ours).empty(); }));
    EXPECT_EQ(returnedResults(ours), std::vector<int>{PELLANDRA_RESULT_RETURNED_ON_SLEEP});
    EXPECT_FALSE(ours[0]->logged("Bind ipc state: Fail"));
    ours[0]->process().kill(SIGKILL);
}

} // namespace
