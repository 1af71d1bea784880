// The command's diagnoses on every system, Windows' named pipes and named
// objects included: `pellandra doctor` tells the places it searched and the
// lock objects, and `pellandra status` tells a channel without a receiver and
// one with a live receiver, which it leaves undisturbed.
#include "helpers/ReceiverProbe.h"
#include "platform/platform.h"
#include "support/JsonRead.h"
#include "support/LoggedHost.h"
#include "support/TestSupport.h"
#include "support/ToolRun.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using pellandra::test::ChildProcess;
using pellandra::test::commandEnvironment;
using pellandra::test::eventually;
using pellandra::test::exitedWith;
using pellandra::test::Json;
using pellandra::test::JsonArray;
using pellandra::test::parsed;
using pellandra::test::receiverWaits;
using pellandra::test::runTool;
using pellandra::test::SharedSecret;
using pellandra::test::TemporaryDirectory;
using pellandra::test::ToolOutcome;
using pellandra::test::toolPath;

namespace {

// The configuration's place of its own, and the tests' shared secret, which
// is private on every system.
class Diagnosis : public ::testing::Test {
  protected:
    // Builds on the environment of the fixture's own directory and then replaces one entry. The
    // assignment comes after the call so that the shared secret's path wins over whatever the
    // helper put there.
    ChildProcess::Options options() const {
        ChildProcess::Options result = commandEnvironment(directory_.path());
        result.environment["PELLANDRA_SECRET_FILE"] = SharedSecret::instance().path().string();
        return result;
    }

    static std::string channel(const std::string &name) {
        return pellandra::test::uniqueChannel("diagnosis-" + name);
    }

    TemporaryDirectory directory_;
};

TEST_F(Diagnosis, DoctorTellsThePlacesInTheStartUpsOrderAndItsVerdict) {
    const ToolOutcome outcome = runTool({"doctor", "--json"}, options());
    const Json json = parsed(outcome);
    // The expected exit status follows from the report itself: usable means 0, otherwise 1. A
    // machine with a real problem of its own therefore does not fail the test, as long as the
    // status, the flag and the count of problems agree.
    EXPECT_TRUE(exitedWith(outcome.status, json["usable"].flag() ? 0 : 1)) << outcome.output;
    EXPECT_EQ(json["problems"].number() == 0, json["usable"].flag());
    const JsonArray &places = json["configuration"]["places"].array();
    // Fatal on purpose: the loop below runs over places and reads names at the same index, so a
    // fourth place would read past the end of names.
    ASSERT_EQ(places.size(), 3u);
    const std::vector<std::string> names = {"program", "system", "system-temp"};
    for (std::size_t index = 0; index < places.size(); ++index) {
        EXPECT_EQ(places[index]["place"].text(), names[index]);
        // The ending alone is compared because the folders in front of it differ from system to
        // system.
        EXPECT_TRUE(places[index]["path"].text().ends_with("ZOVPellandra.ini"));
    }
    // The program's own folder holds no configuration of the build tree.
    EXPECT_FALSE(places[0]["found"].flag());
    EXPECT_EQ(json["secret"]["path"].text(), SharedSecret::instance().path().string());
    EXPECT_TRUE(json["secret"]["usable"].flag());
    // Reads as "a problem implies a fix": a finding of another severity passes without one, while
    // a problem whose fix is null fails.
    for (const Json &finding : json["findings"].array()) {
        EXPECT_TRUE(finding["severity"].text() != "problem" || !finding["fix"].isNull());
    }
}

TEST_F(Diagnosis, StatusTellsNoReceiverThenALiveOneAndLeavesItUndisturbed) {
    // Both looks use this one name, so the difference between them comes from the receiver started
    // in between.
    const std::string target = channel("live");
    {
        const ToolOutcome outcome = runTool({"status", target, "--json"}, options());
        EXPECT_TRUE(exitedWith(outcome.status, 1));
        const Json json = parsed(outcome);
        EXPECT_FALSE(json["receiverHoldsChannel"].flag());
        EXPECT_FALSE(json["endpoint"]["listening"].flag());
        EXPECT_FALSE(json["privateEndpoint"]["present"].flag());
        EXPECT_FALSE(json["announcesReceipts"].flag());
        EXPECT_FALSE(json["announcesPrivateEndpoint"].flag());
    }
    ChildProcess receiver(toolPath, {"receive", target}, options());
    // Stops waiting as soon as the receiver has exited, too. A receiver that failed to start is
    // then told by the next line with its own error text, not by a time-out that explains nothing.
    ASSERT_TRUE(eventually([&] { return receiverWaits(target) || !receiver.running(); }));
    ASSERT_TRUE(receiver.running()) << receiver.standardError();
    {
        const ToolOutcome outcome = runTool({"status", target, "--json"}, options());
        EXPECT_TRUE(exitedWith(outcome.status, 0)) << outcome.output;
        const Json json = parsed(outcome);
        EXPECT_TRUE(json["receiverHoldsChannel"].flag());
        EXPECT_TRUE(json["receiverWaiting"].flag());
        EXPECT_TRUE(json["endpoint"]["present"].flag());
        EXPECT_TRUE(json["endpoint"]["listening"].flag());
        // The platform tells the name in UTF-16 and may have none, so it is checked before it is
        // dereferenced, then turned into UTF-8 to match the JSON text.
        const std::optional<std::u16string> user = pellandra::platform::currentUserName();
        ASSERT_TRUE(user);
        EXPECT_EQ(json["endpoint"]["ownerName"].text(), pellandra::platform::utf16ToUtf8(*user));
        EXPECT_TRUE(json["announcesReceipts"].flag());
        EXPECT_TRUE(json["privateEndpoint"]["present"].flag());
        EXPECT_TRUE(json["privateEndpoint"]["listening"].flag());
        EXPECT_TRUE(json["announcesPrivateEndpoint"].flag());
        EXPECT_EQ(json["receiverProcessId"].number(), receiver.pid());
        EXPECT_TRUE(json["reachable"].flag());
    }
    ASSERT_TRUE(eventually([&] { return receiverWaits(target); }));
    // This is the proof that the look disturbed nothing: the same receiver still takes a message
    // sent after it, and its exit with 0 shows that it acted on the message and did not break off.
    const ToolOutcome sleep = runTool({"send", "--to", target, "--sleep"}, options());
    EXPECT_TRUE(exitedWith(sleep.status, 0)) << sleep.error;
    const std::optional<int> ended = receiver.wait();
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(exitedWith(*ended, 0));
}

} // namespace
