// A receiver's claim in hosts of PellandraIPC.dll whose threads end: receiver
// threads that end after the sleep instruction while a new one takes the
// channel, hosts that exit while a claim is alive, and sender threads that
// end after their send. Every step waits for the event it needs (a receiver
// that holds the ready lock, a line of the host); the long time-outs only
// tell a hang from a slow machine.
#include "PellandraIPC.h"
#include "helpers/HostSteps.h"
#include "helpers/ReceiverProbe.h"
#include "support/ClaimHost.h"
#include "support/LoggedHost.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using pellandra::test::claimHost;
using pellandra::test::eventually;
using pellandra::test::exitedWith;
using pellandra::test::LoggedHost;
using pellandra::test::receiverWaits;
using pellandra::test::splitLines;
using pellandra::test::uniqueChannel;

const std::string sleepInstruction = PELLANDRA_INSTRUCTION_SLEEP;

// Longer than anything a loaded machine takes under wine: a hang detector.
constexpr auto watchdog = 120s;

std::unique_ptr<LoggedHost> dllClaimHost(std::vector<std::string> arguments) {
    return claimHost(std::move(arguments), "win32_dll_claim_host");
}

bool hasLine(LoggedHost &host, const std::string &line) {
    const auto lines = splitLines(host.process().standardOutput());
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Whether the host writes the line; false at once when it ends without it.
bool writesLine(LoggedHost &host, const std::string &line) {
    eventually([&] { return hasLine(host, line) || !host.process().running(); }, watchdog);
    return hasLine(host, line);
}

// The first line of the host that starts with the prefix, once it writes one;
// empty when it ends without one.
std::string lineStartingWith(LoggedHost &host, const std::string &prefix) {
    std::string found;
    const auto look = [&] {
        for (const std::string &line : splitLines(host.process().standardOutput())) {
            if (line.rfind(prefix, 0) == 0) {
                found = line;
                return true;
            }
        }
        return false;
    };
    eventually([&] { return look() || !host.process().running(); }, watchdog);
    look();
    return found;
}

// Whether a receiver of the host takes the channel and waits in its call;
// false at once when the host ends.
bool receiverWaitsIn(LoggedHost &host, const std::string &channel) {
    eventually([&] { return receiverWaits(channel) || !host.process().running(); }, watchdog);
    return host.process().running() && receiverWaits(channel);
}

std::string describe(LoggedHost &host) {
    return "\n-- output:\n" + host.process().standardOutput() + "-- errors:\n" +
           host.process().standardError();
}

// The exit status of a host, or a text that says it did not end.
std::string statusText(int status) {
    return status == -1 ? std::string("still running") : "exit status " + std::to_string(status);
}

struct Delivery {
    unsigned result = 0;
    int code = -1;
};

// A send from the test process itself, as a host makes it.
Delivery sendFromTest(const std::string &channel, const std::string &instruction,
                      const std::string &message) {
    unsigned char result = 0;
    const int code = pellandra::test::stampAndSend(channel, instruction, message, result);
    return {result, code};
}

// Whether the channel is free for the next host: a send finds no receiver at
// once, and a new receiver takes the channel and acts on a sleep.
void expectChannelFree(const std::string &channel) {
    const Delivery none = sendFromTest(channel, sleepInstruction, "nobody");
    EXPECT_EQ(none.result, 0u);
    EXPECT_EQ(none.code, PELLANDRA_RESULT_NO_RECEIVER);
    auto next = claimHost({"receive", channel}, "win32_dll_host");
    ASSERT_TRUE(receiverWaitsIn(*next, channel)) << describe(*next);
    const Delivery sleep = sendFromTest(channel, sleepInstruction, "next");
    EXPECT_EQ(sleep.result, 1u) << "code " << sleep.code;
    const int status = next->finish(watchdog);
    EXPECT_TRUE(exitedWith(status, 0)) << statusText(status) << describe(*next);
    EXPECT_EQ(next->process().standardOutput(), "returned\n");
}

// std::thread, or CreateThread.
class ReceiverThreadsOfADllHost : public testing::TestWithParam<std::string> {};

// Round after round a receiver thread gets the sleep instruction and ends, and
// the host starts the next one on the same channel while another thread
// allocates and frees memory: every sleep reaches the receiver of its round.
TEST_P(ReceiverThreadsOfADllHost, EveryRoundsSleepReachesTheNewReceiver) {
    constexpr int rounds = 50;
    const std::string channel = uniqueChannel("dll-rounds-" + GetParam());
    auto host = dllClaimHost({"rounds", channel, std::to_string(rounds), GetParam()});
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(receiverWaitsIn(*host, channel))
            << "no receiver of this round took the channel; " << statusText(host->finish(0ms))
            << describe(*host);
        const Delivery sleep = sendFromTest(channel, sleepInstruction, std::to_string(round));
        ASSERT_EQ(sleep.result, 1u) << "code " << sleep.code << describe(*host);
        const std::string returned =
            lineStartingWith(*host, "returned " + std::to_string(round) + " ");
        ASSERT_FALSE(returned.empty())
            << "the sleep was delivered, but this round's receiver did not return; "
            << statusText(host->finish(0ms)) << describe(*host);
        ASSERT_EQ(returned, "returned " + std::to_string(round) + " result 30") << describe(*host);
    }
    const int status = host->finish(watchdog);
    EXPECT_TRUE(exitedWith(status, 0)) << statusText(status) << describe(*host);
    EXPECT_EQ(host->countLogged("Receive message: "), static_cast<std::size_t>(rounds));
    expectChannelFree(channel);
}

INSTANTIATE_TEST_SUITE_P(Windows, ReceiverThreadsOfADllHost, testing::Values("std", "win32"),
                         [](const testing::TestParamInfo<std::string> &info) {
                             return info.param == "std" ? std::string("StdThread")
                                                        : std::string("CreateThread");
                         });

struct ExitCase {
    std::string name;
    // The host's steps: main, thread and kept receive until a sleep arrives;
    // waiting leaves a receiver waiting.
    std::vector<std::string> steps;
    std::string how; // return | exit-process
};

void PrintTo(const ExitCase &c, std::ostream *out) {
    *out << c.name;
}

class DllHostExit : public testing::TestWithParam<ExitCase> {};

// The host ends with its own exit code, soon, however its claims stand, and
// leaves the channel to the next receiver.
TEST_P(DllHostExit, EndsWithItsExitCodeWhileAClaimIsAlive) {
    const ExitCase &c = GetParam();
    const std::string channel = uniqueChannel("dll-exit-" + c.name);
    pellandra::test::TemporaryDirectory folder;
    const std::filesystem::path goOn = folder / "go-on";
    std::vector<std::string> arguments{"exit", channel, goOn.string(), c.how};
    arguments.insert(arguments.end(), c.steps.begin(), c.steps.end());
    auto host = dllClaimHost(arguments);
    for (const std::string &step : c.steps) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(receiverWaitsIn(*host, channel))
            << statusText(host->finish(0ms)) << describe(*host);
        if (step == "waiting") {
            continue;
        }
        const Delivery sleep = sendFromTest(channel, sleepInstruction, step);
        ASSERT_EQ(sleep.result, 1u) << "code " << sleep.code << describe(*host);
        const std::string returned = lineStartingWith(*host, "returned " + step + " ");
        ASSERT_EQ(returned, "returned " + step + " result 30")
            << statusText(host->finish(0ms)) << describe(*host);
    }
    ASSERT_TRUE(writesLine(*host, "steps done")) << describe(*host);
    pellandra::test::writeFile(goOn, "");
    const int status = host->finish(watchdog);
    ASSERT_NE(status, -1) << "the host did not end" << describe(*host);
    EXPECT_TRUE(exitedWith(status, 7)) << statusText(status) << describe(*host);
    EXPECT_TRUE(hasLine(*host, "exiting")) << describe(*host);
    expectChannelFree(channel);
}

std::vector<ExitCase> exitCases() {
    const std::vector<std::pair<std::string, std::vector<std::string>>> shapes = {
        {"ClaimOfTheMainThread", {"main"}},
        {"ThreadEnded", {"thread"}},
        {"ThreadKeptAfterItsCall", {"kept"}},
        {"ReceiverWaiting", {"waiting"}},
        {"ThreadEndedAndNextWaiting", {"thread", "waiting"}},
    };
    std::vector<ExitCase> cases;
    for (const auto &[name, steps] : shapes) {
        cases.push_back({name + "_Return", steps, "return"});
        cases.push_back({name + "_ExitProcess", steps, "exit-process"});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Windows, DllHostExit, testing::ValuesIn(exitCases()),
                         [](const testing::TestParamInfo<ExitCase> &info) {
                             return info.param.name;
                         });

// std::thread, or CreateThread.
class SenderThreadsOfADllHost : public testing::TestWithParam<std::string> {};

// Notes sent each from a thread that ends after its send all arrive, and the
// host's main thread sends after them.
TEST_P(SenderThreadsOfADllHost, EverySendArrivesAndTheHostEndsSoundly) {
    constexpr int count = 50;
    const std::string channel = uniqueChannel("dll-senders-" + GetParam());
    auto receiving = claimHost({"receive", channel}, "win32_dll_host");
    ASSERT_TRUE(receiverWaitsIn(*receiving, channel)) << describe(*receiving);
    auto sending = dllClaimHost({"send-threads", channel, std::to_string(count), GetParam()});
    ASSERT_TRUE(pellandra::test::whileProgressing(
        [&] { return !sending->process().running(); },
        [&] { return sending->process().standardOutput().size(); }, watchdog))
        << "the sender made no progress" << describe(*sending);
    const int status = sending->finish(0ms);
    EXPECT_TRUE(exitedWith(status, 0)) << statusText(status) << describe(*sending);
    std::vector<std::string> expected;
    for (int index = 0; index < count; ++index) {
        expected.push_back("send " + std::to_string(index) + " result 1 code 20");
    }
    expected.push_back("main result 1 code 20");
    EXPECT_EQ(splitLines(sending->process().standardOutput()), expected);

    const Delivery sleep = sendFromTest(channel, sleepInstruction, "end");
    ASSERT_EQ(sleep.result, 1u) << "code " << sleep.code;
    const int received = receiving->finish(watchdog);
    ASSERT_TRUE(exitedWith(received, 0)) << statusText(received) << describe(*receiving);
    const auto messages = pellandra::test::arrivedMessages(*receiving, channel);
    EXPECT_EQ(messages.size(), static_cast<std::size_t>(count + 2));
    for (int index = 0; index < count; ++index) {
        EXPECT_EQ(messages.count("t#" + std::to_string(index)), 1u) << index;
    }
    EXPECT_EQ(messages.count("main#0"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Windows, SenderThreadsOfADllHost, testing::Values("std", "win32"),
                         [](const testing::TestParamInfo<std::string> &info) {
                             return info.param == "std" ? std::string("StdThread")
                                                        : std::string("CreateThread");
                         });

} // namespace
