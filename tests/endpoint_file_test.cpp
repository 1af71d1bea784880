// A receiver's endpoint is a socket file in a folder that every account may
// write: a cleaner of that folder, a careless script or a hostile process can
// remove or replace it while the receiver waits. The receiver notices and
// binds it again, and a sender reaches it once more; meanwhile a sender of
// this build reaches the receiver's private endpoint, in the user's own
// folder, which is watched and bound again in the same way.
#include "PellandraIPC.h"
#include "helpers/HostSteps.h"
#include "helpers/ReceiverProbe.h"
#include "support/LoggedHost.h"
#include "support/PrivateEndpoint.h"
#include "support/StampedRecord.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

using namespace std::chrono_literals;
using pellandra::test::eventually;
using pellandra::test::exitedWith;
using pellandra::test::LoggedHost;
using pellandra::test::receiverWaits;
using pellandra::test::uniqueChannel;

namespace {

bool socketFileAt(const std::filesystem::path &path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

int sendSleep(const std::string &channel) {
    unsigned char delivered = 0;
    const int code =
        pellandra::test::stampAndSend(channel, PELLANDRA_INSTRUCTION_SLEEP, "after", delivered);
    return delivered == 1 ? code : -code;
}

// The host's log, for a failure's message.
std::string linesOf(const LoggedHost &host) {
    std::string text;
    for (const std::string &line : host.logLines()) {
        text += line + "\n";
    }
    return text;
}

// Once the receiver says it bound its endpoint again, a sleep reaches it there.
void expectBoundAgainAndReached(LoggedHost &receiving, const std::string &channel,
                                const std::filesystem::path &endpoint,
                                const std::string &line = "Endpoint removed under the receiver: "
                                                          "bound again") {
    ASSERT_TRUE(eventually([&] { return receiving.logged("[" + channel + "] " + line); }))
        << "the receiver did not bind its endpoint again; it logged:\n"
        << linesOf(receiving);
    EXPECT_TRUE(socketFileAt(endpoint));
    EXPECT_EQ(sendSleep(channel), PELLANDRA_RESULT_ACTED_ON);
    ASSERT_TRUE(exitedWith(receiving.finish(), 0));
}

TEST(EndpointFile, ARemovedOrReplacedSocketFileIsBoundAgainWhileTheReceiverWaits) {
    struct Case {
        std::string name;
        bool plantFile; // a regular file takes the socket file's place
    };
    for (const Case &c : {Case{"removed", false}, Case{"replaced-by-a-file", true}}) {
        SCOPED_TRACE(c.name);
        const std::string channel = uniqueChannel("endpoint-" + c.name);
        const std::filesystem::path endpoint = "/tmp/" + channel + ".ipc";
        LoggedHost::Options options;
        options.helper = "claim_host";
        LoggedHost receiving({"receive", channel, "1"}, options);
        ASSERT_TRUE(receiving.waitUntilReceiving());
        ASSERT_TRUE(eventually([&] { return receiverWaits(channel); }));
        ASSERT_TRUE(socketFileAt(endpoint));

        std::filesystem::remove(endpoint);
        if (c.plantFile) {
            pellandra::test::writeFile(endpoint, "planted");
        }
        // The file system may give the new socket file the inode of the old.
        expectBoundAgainAndReached(receiving, channel, endpoint);
        EXPECT_EQ(receiving.process().standardOutput(),
                  "returned 1 result " + std::to_string(PELLANDRA_RESULT_RETURNED_ON_SLEEP) + "\n");
        std::filesystem::remove(endpoint);
    }
}

// A send right after the shared socket file went, before the receiver has
// even seen it go: a sender of this build reaches the private endpoint. And
// the private one removed in turn is bound again as the shared one is.
TEST(EndpointFile, ASendAfterEitherSocketFileWentIsActedOn) {
    const std::string channel = uniqueChannel("endpoint-either");
    const std::filesystem::path shared = "/tmp/" + channel + ".ipc";
    const std::filesystem::path privateEndpoint = pellandra::test::privateEndpointPath(channel);
    LoggedHost::Options options;
    options.helper = "claim_host";
    LoggedHost receiving({"receive", channel, "2"}, options);
    ASSERT_TRUE(receiving.waitUntilReceiving());
    ASSERT_TRUE(eventually([&] { return receiverWaits(channel); }));
    ASSERT_TRUE(socketFileAt(shared));
    ASSERT_TRUE(socketFileAt(privateEndpoint));

    std::filesystem::remove(shared);
    EXPECT_EQ(sendSleep(channel), PELLANDRA_RESULT_ACTED_ON);
    ASSERT_TRUE(eventually([&] { return receiverWaits(channel); }));

    std::filesystem::remove(privateEndpoint);
    expectBoundAgainAndReached(receiving, channel, privateEndpoint,
                               "Private endpoint removed under the receiver: bound again");
    EXPECT_TRUE(socketFileAt(shared)) << "the shared endpoint was not bound again";
    std::filesystem::remove(shared);
}

// Where the system refuses the receiver a watch on its file (the user's
// inotify instances spent), the receiver says why and looks at the file every
// second instead: a removed file is bound again all the same.
TEST(EndpointFile, AReceiverThatCannotWatchItsFileLooksAtItAndBindsItAgain) {
    const std::string channel = uniqueChannel("endpoint-unwatched");
    const std::filesystem::path endpoint = "/tmp/" + channel + ".ipc";
    LoggedHost::Options options;
    options.helper = "claim_host";
    LoggedHost receiving({"receive", channel, "1", "--refuse-file-watches"}, options);
    const std::string unwatched = "[" + channel +
                                  "] Endpoint file not watched, looked at every second: "
                                  "no inotify instance: Too many open files";
    ASSERT_TRUE(
        eventually([&] { return receiving.logged(unwatched) || !receiving.process().running(); }));
    if (receiving.process().standardOutput() == "file watches not refused\n") {
        GTEST_SKIP() << "this system lets no process filter its own system calls";
    }
    ASSERT_TRUE(receiving.waitUntilReceiving());
    ASSERT_TRUE(eventually([&] { return receiverWaits(channel); }));
    EXPECT_EQ(receiving.countLogged("Endpoint file not watched"), 1u);

    std::filesystem::remove(endpoint);
    expectBoundAgainAndReached(receiving, channel, endpoint);
    // Told once for the claim, not again as the new file could not be watched
    // either.
    EXPECT_EQ(receiving.countLogged("Endpoint file not watched"), 1u);
    std::filesystem::remove(endpoint);
}

} // namespace
