// Kept connections: a sending process reuses one connection per channel while
// it reaches the same receiver, makes a new one for a new receiver, and every
// send still gets the verdict of the receiver that took its envelope.
#include "PellandraIPC.h"
#include "PellandraIPC/KeptConnections.h"
#include "helpers/HostSteps.h"
#include "helpers/ReceiverProbe.h"
#include "support/ClaimHost.h"
#include "support/LoggedHost.h"
#include "support/PrivateEndpoint.h"
#include "support/ScopedEnvironment.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using pellandra::keptConnectionLimit;
using pellandra::keptConnectionSocket;
using pellandra::test::claimHost;
using pellandra::test::eventually;
using pellandra::test::exitedWith;
using pellandra::test::receiverWaits;
using pellandra::test::uniqueChannel;

namespace {

const std::string sleepInstruction = PELLANDRA_INSTRUCTION_SLEEP;
const std::string otherInstruction = "PellandraInstruction_Other";
// What ChildProcess::kill takes for an end without clean-up, on every system.
constexpr int killSignal = 9;

// Sends as a host should: the result code, negated for a 0.
int send(const std::string &channel, const std::string &instruction) {
    unsigned char took = 0;
    const int code = pellandra::test::stampAndSend(channel, instruction, "kept", took);
    return took == 1 ? code : -code;
}

// A receiver in a host program of its own, once it waits for an envelope.
std::unique_ptr<pellandra::test::LoggedHost> waitingReceiver(const std::string &channel) {
    auto receiving = claimHost({"receive", channel, "1"});
    EXPECT_TRUE(receiving->waitUntilReceiving());
    EXPECT_TRUE(eventually([&] { return receiverWaits(channel); }));
    return receiving;
}

} // namespace

TEST(KeptConnection, IsReusedForOneReceiverAndMadeAnewForTheNext) {
    const std::string channel = uniqueChannel("kept");
    EXPECT_EQ(keptConnectionSocket(channel), -1);

    auto first = waitingReceiver(channel);
    EXPECT_EQ(send(channel, otherInstruction), PELLANDRA_RESULT_RECEIVED_NOT_ACTED);
    const int kept = keptConnectionSocket(channel);
    EXPECT_NE(kept, -1);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(send(channel, otherInstruction), PELLANDRA_RESULT_RECEIVED_NOT_ACTED);
        EXPECT_EQ(keptConnectionSocket(channel), kept);
    }
    EXPECT_EQ(send(channel, sleepInstruction), PELLANDRA_RESULT_ACTED_ON);
    EXPECT_TRUE(exitedWith(first->finish(), 0));

    auto second = waitingReceiver(channel);
    EXPECT_EQ(send(channel, otherInstruction), PELLANDRA_RESULT_RECEIVED_NOT_ACTED);
    const int next = keptConnectionSocket(channel);
    EXPECT_NE(next, -1);
    EXPECT_NE(next, kept);
    EXPECT_EQ(send(channel, sleepInstruction), PELLANDRA_RESULT_ACTED_ON);
    EXPECT_TRUE(exitedWith(second->finish(), 0));
}

// A kept connection whose receiver went is closed as its pipe closes, before
// a send could push an envelope into it; the next receiver gets a new one.
TEST(KeptConnection, IsClosedWhenItsReceiverGoes) {
    struct Case {
        std::string name;
        bool endpointBoundAgain; // the receiver lives on at a new socket file
    };
    std::vector<Case> cases = {{"killed", false}};
#ifndef _WIN32
    // A named pipe of Windows cannot be removed under its listener.
    cases.push_back({"endpoint-bound-again", true});
#endif
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string channel = uniqueChannel("kept-" + c.name);
        auto receiving = waitingReceiver(channel);
        EXPECT_EQ(send(channel, otherInstruction), PELLANDRA_RESULT_RECEIVED_NOT_ACTED);
        const int kept = keptConnectionSocket(channel);
        ASSERT_NE(kept, -1);

        if (c.endpointBoundAgain) {
            // The endpoint that the kept connection reaches: the private one.
            std::filesystem::remove(pellandra::test::privateEndpointPath(channel));
            ASSERT_TRUE(eventually([&] {
                return receiving->logged(
                    "[" + channel + "] Private endpoint removed under the receiver: bound again");
            }));
        } else {
            receiving->process().kill(killSignal);
            receiving->finish();
            receiving = waitingReceiver(channel);
        }
        EXPECT_TRUE(eventually([&] { return keptConnectionSocket(channel) == -1; }));
        EXPECT_EQ(send(channel, sleepInstruction), PELLANDRA_RESULT_ACTED_ON);
        EXPECT_NE(keptConnectionSocket(channel), kept);
        EXPECT_TRUE(exitedWith(receiving->finish(), 0));
    }
}

// A process keeps a few connections; the least recently used one goes first.
TEST(KeptConnection, AFewAreKeptAndTheLeastRecentlyUsedGoesFirst) {
    pellandra::test::SharedSecret::instance();
    std::vector<std::string> channels;
    std::vector<std::thread> receivers;
    for (std::size_t index = 0; index <= keptConnectionLimit; ++index) {
        channels.push_back(uniqueChannel("kept-many-" + std::to_string(index)));
        receivers.emplace_back(
            [channel = channels.back()] { PellandraMessage_Receiver(channel.c_str(), nullptr); });
    }
    for (const std::string &channel : channels) {
        ASSERT_TRUE(eventually([&] { return receiverWaits(channel); }));
        EXPECT_EQ(send(channel, otherInstruction), PELLANDRA_RESULT_RECEIVED_NOT_ACTED);
    }
    EXPECT_EQ(keptConnectionSocket(channels.front()), -1);
    for (std::size_t index = 1; index < channels.size(); ++index) {
        EXPECT_NE(keptConnectionSocket(channels[index]), -1) << index;
    }
    // The first channel's send makes a new one, and the second channel's goes.
    EXPECT_EQ(send(channels.front(), otherInstruction), PELLANDRA_RESULT_RECEIVED_NOT_ACTED);
    EXPECT_NE(keptConnectionSocket(channels.front()), -1);
    EXPECT_EQ(keptConnectionSocket(channels[1]), -1);
    for (std::size_t index = 0; index < channels.size(); ++index) {
        const int ended = send(channels[index], sleepInstruction);
        EXPECT_EQ(ended, PELLANDRA_RESULT_ACTED_ON);
        // A receiver that was not told to return is left to end with the process.
        ended == PELLANDRA_RESULT_ACTED_ON ? receivers[index].join() : receivers[index].detach();
    }
}

// Without receipts nothing is kept, as toward a receiver of an earlier build:
// the transport's answer alone cannot tell whether a kept pipe still reaches
// the receiver.
TEST(KeptConnection, NoneIsKeptWhenTheSenderIgnoresReceipts) {
    const std::string channel = uniqueChannel("kept-ignored");
    auto receiving = waitingReceiver(channel);
    pellandra::test::ScopedEnvironment ignore("PELLANDRA_IGNORE_RECEIPTS", "1");
    EXPECT_EQ(send(channel, otherInstruction), PELLANDRA_RESULT_DELIVERED);
    EXPECT_EQ(keptConnectionSocket(channel), -1);
    EXPECT_EQ(send(channel, sleepInstruction), PELLANDRA_RESULT_DELIVERED);
    EXPECT_TRUE(exitedWith(receiving->finish(), 0));
}
