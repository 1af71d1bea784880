// A receiver's claim where POSIX differs: a host that forks without exec (the
// child neither aborts nor takes the channel from its parent), and an
// endpoint path that something else than a socket takes (a folder), which
// Windows' named pipes do not have: the private endpoint serves alone then.
#include "PellandraIPC.h"
#include "helpers/HostSteps.h"
#include "helpers/ReceiverProbe.h"
#include "support/ClaimHost.h"
#include "support/JsonRead.h"
#include "support/LoggedHost.h"
#include "support/PrivateEndpoint.h"
#include "support/ScopedEnvironment.h"
#include "support/TestSupport.h"
#include "support/ToolRun.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

using pellandra::test::claimHost;
using pellandra::test::eventually;
using pellandra::test::exitedWith;
using pellandra::test::soleSendLine;
using pellandra::test::splitLines;
using pellandra::test::uniqueChannel;

namespace {

const std::string sleepInstruction = PELLANDRA_INSTRUCTION_SLEEP;

TEST(ClaimPosix, AForkedChildsSendReturnsInsteadOfAborting) {
    const std::string channel = uniqueChannel("claim-fork");
    auto receiving = claimHost({"receive", channel, "1"});
    ASSERT_TRUE(receiving->waitUntilReceiving());
    auto forking = claimHost({"fork-send", channel}, "claim_fork_host");
    ASSERT_TRUE(exitedWith(forking->finish(), 0)) << forking->process().standardError();
    const std::vector<std::string> expected = {"parent result 1 code 20", "child result 0 code 3",
                                               "child exited 0"};
    EXPECT_EQ(splitLines(forking->process().standardOutput()), expected);
    EXPECT_TRUE(forking->logged("SendMessage refused: a forked child may not use the transport"));

    auto sleeping = claimHost({"send", channel, "1", sleepInstruction});
    EXPECT_EQ(soleSendLine(*sleeping), "send 0 result 1 code 19");
    EXPECT_TRUE(exitedWith(receiving->finish(), 0));
}

TEST(ClaimPosix, AForkedChildOfAReceiverNeitherAbortsNorTakesTheChannelAway) {
    const std::string channel = uniqueChannel("claim-receiver-fork");
    auto receiving = claimHost({"receive-fork", channel}, "claim_fork_host");
    ASSERT_TRUE(receiving->waitUntilReceiving());
    auto first = claimHost({"send", channel, "1", sleepInstruction});
    EXPECT_EQ(soleSendLine(*first), "send 0 result 1 code 19");
    ASSERT_TRUE(eventually([&] {
        return receiving->process().standardOutput().find("child exited") != std::string::npos;
    }));
    auto second = claimHost({"send", channel, "1", sleepInstruction});
    EXPECT_EQ(soleSendLine(*second), "send 0 result 1 code 19");
    ASSERT_TRUE(exitedWith(receiving->finish(), 0));
    const std::vector<std::string> expected = {"parent returned result 30",
                                               "child returned result 3", "child exited 0",
                                               "parent returned result 30"};
    EXPECT_EQ(splitLines(receiving->process().standardOutput()), expected);
    EXPECT_TRUE(receiving->logged("Receiver refused: a forked child may not use the transport"));
}

// Something planted at the shared endpoint's path (here a folder, as any
// account can make one in /tmp) leaves the channel to the private endpoint:
// the receiver says so once and a sender of this build is acted on there.
// Once the path is free, the receiver binds the shared endpoint too, and a
// sender that reads no board (as an older one) reaches it there.
TEST(ClaimPosix, ASharedPathTakenFirstLeavesTheChannelToThePrivateEndpoint) {
    const std::string channel = uniqueChannel("claim-shared-taken");
    const std::filesystem::path endpoint = "/tmp/" + channel + ".ipc";
    std::filesystem::create_directory(endpoint);

    auto receiving = claimHost({"receive", channel, "2"});
    ASSERT_TRUE(receiving->waitUntilReceiving());
    EXPECT_EQ(receiving->countLogged("[" + channel +
                                     "] Shared endpoint taken, serving on the private endpoint "
                                     "alone: ipc://" +
                                     endpoint.string()),
              1u);
    EXPECT_FALSE(receiving->logged("Bind ipc state: Fail"));
    EXPECT_TRUE(std::filesystem::is_socket(pellandra::test::privateEndpointPath(channel)));
    {
        // The command sees the channel as a sender of this build does.
        const pellandra::test::TemporaryDirectory folder;
        const pellandra::test::ToolOutcome status = pellandra::test::runTool(
            {"status", channel, "--json"}, pellandra::test::commandEnvironment(folder.path()));
        EXPECT_TRUE(exitedWith(status.status, 0)) << status.output;
        const pellandra::test::Json json = pellandra::test::parsed(status);
        EXPECT_TRUE(json["endpoint"]["present"].flag());
        EXPECT_FALSE(json["endpoint"]["isEndpoint"].flag());
        EXPECT_EQ(json["privateEndpoint"]["path"].text(),
                  pellandra::test::privateEndpointPath(channel));
        EXPECT_TRUE(json["privateEndpoint"]["listening"].flag());
        EXPECT_TRUE(json["announcesPrivateEndpoint"].flag());
        EXPECT_TRUE(json["reachable"].flag());
    }

    auto sleeping = claimHost({"send", channel, "1", sleepInstruction});
    EXPECT_EQ(soleSendLine(*sleeping), "send 0 result 1 code 19");

    std::filesystem::remove(endpoint);
    ASSERT_TRUE(eventually(
        [&] { return receiving->logged("[" + channel + "] Shared endpoint free again: bound"); }));
    EXPECT_TRUE(std::filesystem::is_socket(endpoint));
    ASSERT_TRUE(eventually([&] { return pellandra::test::receiverWaits(channel); }));
    {
        pellandra::test::ScopedEnvironment ignore("PELLANDRA_IGNORE_RECEIPTS", "1");
        unsigned char delivered = 0;
        EXPECT_EQ(pellandra::test::stampAndSend(channel, sleepInstruction, "shared", delivered),
                  PELLANDRA_RESULT_DELIVERED);
    }
    ASSERT_TRUE(exitedWith(receiving->finish(), 0));
    EXPECT_EQ(receiving->countLogged("Execute sleep phase"), 2u);
    EXPECT_EQ(receiving->countLogged("Receive message: shared"), 1u);
    std::filesystem::remove(endpoint);
}

// Only when neither endpoint can be bound does the bind fail.
TEST(ClaimPosix, AFailedBindGivesTheExistLockBack) {
    const std::string channel = uniqueChannel("claim-bind-fails");
    const std::filesystem::path endpoint = "/tmp/" + channel + ".ipc";
    const std::filesystem::path privateEndpoint = pellandra::test::privateEndpointPath(channel);
    // Both endpoints' paths are taken.
    std::filesystem::create_directory(endpoint);
    std::filesystem::create_directory(privateEndpoint);

    auto receiving = claimHost({"receive", channel, "1", "--hold"});
    ASSERT_TRUE(eventually([&] {
        return receiving->process().standardOutput().find("holding") != std::string::npos;
    }));
    EXPECT_NE(receiving->process().standardOutput().find("returned 1 result 35"),
              std::string::npos);
    EXPECT_TRUE(receiving->logged("[" + channel + "] Bind ipc state: Fail"));
    EXPECT_TRUE(receiving->logged("Private endpoint cannot be bound, serving on the shared "
                                  "endpoint alone: ipc://" +
                                  privateEndpoint.string()));
    // Nothing that waiting could remove: the bind failed at once.
    EXPECT_FALSE(receiving->logged("Wait for receiver get exist mutex lock"));

    auto sending = claimHost({"send", channel, "1", sleepInstruction});
    EXPECT_EQ(soleSendLine(*sending), "send 0 result 0 code 14");
    EXPECT_TRUE(sending->logged("[" + channel + "] Message receiver does not exist"));
    receiving->process().kill(SIGKILL);
    std::filesystem::remove(endpoint);
    std::filesystem::remove(privateEndpoint);
}

} // namespace
