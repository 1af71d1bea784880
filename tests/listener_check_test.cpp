// Who listens at a channel's endpoint: a sender hands its envelope only to a
// listener of its own user. The channel looks held by a receiver of the
// sender's user (a process holds its exist and ready locks), while a raw
// PULL listener, of another account or of the sender's own, stands at the
// endpoint. The cases with another account need root to take the accounts and
// are skipped otherwise; the listener of the sender's own user is tried by
// whoever runs the tests.
#include "PellandraIPC.h"
#include "PellandraIPC/Transport.h"
#include "support/LoggedHost.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

using pellandra::PushConnection;
using pellandra::test::eventually;
using pellandra::test::exitedWith;
using pellandra::test::LoggedHost;
using pellandra::test::uniqueChannel;

namespace {

constexpr uid_t nobody = 65534;

const std::string refusedLine = "IPC endpoint refused: its listener runs as another user";

// Runs a helper as the account, or as the test's own user for nothing.
LoggedHost::Options runAs(std::optional<uid_t> account, const std::string &helper) {
    LoggedHost::Options options;
    options.helper = helper;
    if (account) {
        options.account = LoggedHost::Account{*account, static_cast<gid_t>(*account)};
    }
    return options;
}

bool says(LoggedHost &host, const std::string &line) {
    return eventually([&] {
        const auto lines = pellandra::test::splitLines(host.process().standardOutput());
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
}

// A raw PULL listener at the address, as the account.
class Listener {
  public:
    Listener(const std::string &address, std::optional<uid_t> account)
        : host_({"listen", address}, runAs(account, "listener_check_host")) {
        listening_ = says(host_, "listening");
    }

    bool listening() const { return listening_; }

    // Ends the listener once every connection made to it closed again:
    // how many were made, and how many messages came over them.
    std::optional<std::pair<int, int>> tally() {
        host_.process().kill(SIGUSR1);
        if (!exitedWith(host_.finish(), 0)) {
            return std::nullopt;
        }
        static const std::regex line(R"(connections (\d+) messages (\d+)\n)");
        std::smatch match;
        const std::string output = host_.process().standardOutput();
        if (!std::regex_search(output, match, line)) {
            ADD_FAILURE() << "the listener said: " << output;
            return std::nullopt;
        }
        return std::pair{std::stoi(match[1]), std::stoi(match[2])};
    }

    void kill() {
        host_.process().kill(SIGKILL);
        host_.finish();
    }

  private:
    LoggedHost host_;
    bool listening_ = false;
};

class WhoListens : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const std::string &path : endpoints_) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    }

    // A new channel's name; its endpoint file is removed after the test.
    std::string channel(const std::string &name) {
        const std::string channel = uniqueChannel(name);
        endpoints_.push_back("/tmp/" + channel + ".ipc");
        return channel;
    }

    static std::string addressOf(const std::string &channel) {
        return "ipc:///tmp/" + channel + ".ipc";
    }

  private:
    std::vector<std::string> endpoints_;
};

// The cases with a process of another account.
class WhoListensAcrossAccounts : public WhoListens {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "runs only as root: it must start a process of another account";
        }
    }
};

struct Accounts {
    const char *name;
    std::optional<uid_t> sender;   // nothing: the test's own user
    std::optional<uid_t> listener; // nothing: the test's own user
};

// The channel looks held by a receiver of the sender's user, a listener of
// the listener's account stands at the endpoint, and the sender sends.
// Gives what the sender said, with its log and the listener's tally.
struct Outcome {
    std::string said;
    std::size_t refusedLines = 0;
    bool envelopeLogged = false;
    bool retried = false;
    std::optional<std::pair<int, int>> tally;
};

Outcome sendPast(const std::string &channel, const std::string &address, const Accounts &accounts) {
    Outcome outcome;
    LoggedHost holding({"hold", channel, "exist+ready"}, runAs(accounts.sender, "exchange_host"));
    EXPECT_TRUE(says(holding, "held")) << holding.process().standardError();
    Listener listener(address, accounts.listener);
    EXPECT_TRUE(listener.listening());

    LoggedHost sending({"send", channel}, runAs(accounts.sender, "listener_check_host"));
    EXPECT_TRUE(exitedWith(sending.finish(), 0)) << sending.process().standardError();
    outcome.said = sending.process().standardOutput();
    outcome.refusedLines =
        sending.countLogged("[PellandraIPC][Warning] [" + channel + "] " + refusedLine);
    outcome.envelopeLogged = sending.logged("nn_send Message: ");
    outcome.retried = sending.logged("Retry send ipc error reason: ");
    // The sender's process has ended: every connection it made is closed.
    outcome.tally = listener.tally();
    holding.process().kill(SIGKILL);
    return outcome;
}

TEST_F(WhoListensAcrossAccounts, AListenerOfAnotherAccountGetsNothingAndTheSendSaysWhy) {
    for (const Accounts &accounts : {Accounts{"listener-nobody", std::nullopt, nobody},
                                     Accounts{"sender-nobody", nobody, std::nullopt}}) {
        SCOPED_TRACE(accounts.name);
        const std::string name = channel(std::string("foreign-") + accounts.name);
        const Outcome outcome = sendPast(name, addressOf(name), accounts);
        EXPECT_EQ(outcome.said,
                  "result 0 last " + std::to_string(PELLANDRA_RESULT_LISTENER_NOT_OURS) + "\n");
        EXPECT_EQ(outcome.refusedLines, 1u);
        // The envelope was not even made ready for that listener, and the
        // send answered at the refusal, without trying again.
        EXPECT_FALSE(outcome.envelopeLogged);
        EXPECT_FALSE(outcome.retried);
        // The refusal shows that the sender reached the listener; the
        // listener may count no connection, as the sender closes the pipe
        // before the listener's side of the handshake may have ended.
        ASSERT_TRUE(outcome.tally);
        EXPECT_EQ(outcome.tally->second, 0);
    }
}

TEST_F(WhoListens, AListenerOfTheSendersOwnUserGetsTheEnvelope) {
    const std::string name = channel("own-listener");
    const Outcome outcome = sendPast(name, addressOf(name), Accounts{"own", {}, {}});
    // A raw listener writes no receipts: delivered is all a sender learns.
    EXPECT_EQ(outcome.said, "result 1 last " + std::to_string(PELLANDRA_RESULT_DELIVERED) + "\n");
    EXPECT_EQ(outcome.refusedLines, 0u);
    ASSERT_TRUE(outcome.tally);
    EXPECT_EQ(*outcome.tally, std::pair(1, 1));
}

// A connection that outlives its pipe, as a kept one does, redials when the
// listener goes; the pipe it gets from a listener of another account that
// took the endpoint meanwhile is refused as the first would have been.
TEST_F(WhoListensAcrossAccounts, APipeRedialedToAListenerOfAnotherAccountIsRefused) {
    const std::string name = channel("redialed");
    const std::string address = addressOf(name);
    std::optional<Listener> ours(std::in_place, address, std::nullopt);
    ASSERT_TRUE(ours->listening());
    std::optional<PushConnection> connection(std::in_place, address.c_str());
    ASSERT_EQ(connection->failure(), PushConnection::Failure::None);
    ASSERT_EQ(connection->waitUntilWritable(60000), PushConnection::Readiness::Writable);
    EXPECT_EQ(connection->listenerRefusal(), nullptr);

    ours->kill();
    ours.reset();
    std::filesystem::remove("/tmp/" + name + ".ipc");
    Listener foreign(address, nobody);
    ASSERT_TRUE(foreign.listening());

    ASSERT_TRUE(eventually([&] { return connection->listenerRefusal() != nullptr; }));
    EXPECT_STREQ(connection->listenerRefusal(), "its listener runs as another user");
    EXPECT_EQ(connection->waitUntilWritable(60000), PushConnection::Readiness::ListenerRefused);
    const std::string bytes = "not for nobody";
    const pellandra::TransportMessage message = PushConnection::copyToMessage(bytes);
    ASSERT_TRUE(message);
    const pellandra::SendAttempt attempt = connection->trySend(message, bytes.size());
    EXPECT_TRUE(attempt.listenerRefused);
    EXPECT_LT(attempt.sent, 0);

    connection.reset();
    const std::optional<std::pair<int, int>> tally = foreign.tally();
    // The refusal shows the redial; the listener may count no connection,
    // closed before its side of the handshake ended.
    ASSERT_TRUE(tally);
    EXPECT_EQ(tally->second, 0);
}

} // namespace
