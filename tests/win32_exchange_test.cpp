// Exchanges between processes that load PellandraIPC.dll as a Windows host
// does. They catch the transport's faults on Windows named pipes: a message
// whose body a close cut off (lost), and a close that waits for ever on a
// transfer that can never finish (a hung sender).
#include "support/LoggedHost.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using pellandra::test::exitedWith;
using pellandra::test::LoggedHost;
using namespace std::chrono_literals;

// A watchdog, not a time limit: the senders may take as long as they need,
// as long as the receiver keeps receiving.
constexpr auto stalledFor = 60s;

std::unique_ptr<LoggedHost> dllHost(std::vector<std::string> arguments) {
    LoggedHost::Options options;
    options.helper = "win32_dll_host";
    return std::make_unique<LoggedHost>(std::move(arguments), options);
}

std::size_t arrivals(const LoggedHost &receiving, const std::string &channel) {
    return receiving.countLogged("[" + channel + "] Receive message: ") +
           receiving.countLogged("[" + channel + "] Message: ");
}

// Waits until every sender has ended. False when the receiver got nothing
// new for the watchdog's while and some sender still runs: a hang.
bool sendersFinish(std::vector<std::unique_ptr<LoggedHost>> &senders, const LoggedHost &receiving,
                   const std::string &channel) {
    std::size_t seen = 0;
    auto progressed = std::chrono::steady_clock::now();
    while (true) {
        bool running = false;
        for (auto &host : senders) {
            running = running || host->process().running();
        }
        if (!running) {
            return true;
        }
        const std::size_t now = arrivals(receiving, channel);
        if (now != seen) {
            seen = now;
            progressed = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - progressed > stalledFor) {
            return false;
        }
        senders.front()->process().wait(1s);
    }
}

struct ExchangeCase {
    const char *name;
    int senders;
    int messagesEach;
};

void PrintTo(const ExchangeCase &c, std::ostream *out) {
    *out << c.name;
}

class DllExchange : public testing::TestWithParam<ExchangeCase> {};

TEST_P(DllExchange, EverySendArrivesAndNothingHangs) {
    const ExchangeCase &c = GetParam();
    const std::string channel = pellandra::test::uniqueChannel(std::string("dll-") + c.name);
    std::unique_ptr<LoggedHost> receiving = dllHost({"receive", channel});
    ASSERT_TRUE(receiving->waitUntilReceiving(60s));

    std::vector<std::unique_ptr<LoggedHost>> senders;
    for (int index = 0; index < c.senders; ++index) {
        senders.push_back(dllHost(
            {"send", channel, std::to_string(c.messagesEach), "p" + std::to_string(index)}));
    }
    ASSERT_TRUE(sendersFinish(senders, *receiving, channel))
        << "no message arrived for " << stalledFor.count() << " s while a sender ran";
    for (auto &host : senders) {
        EXPECT_TRUE(exitedWith(host->finish(), 0)) << host->process().standardOutput();
        EXPECT_EQ(host->process().standardOutput(),
                  "accepted " + std::to_string(c.messagesEach) + "\n");
    }
    std::unique_ptr<LoggedHost> sleeping = dllHost({"sleep", channel});
    ASSERT_TRUE(exitedWith(sleeping->finish(), 0)) << sleeping->process().standardOutput();
    ASSERT_TRUE(exitedWith(receiving->finish(), 0));
    EXPECT_EQ(receiving->process().standardOutput(), "returned\n");

    const auto messages = pellandra::test::arrivedMessages(*receiving, channel);
    EXPECT_EQ(messages.size(), static_cast<std::size_t>(c.senders * c.messagesEach + 1));
    for (int process = 0; process < c.senders; ++process) {
        for (int index = 0; index < c.messagesEach; ++index) {
            EXPECT_EQ(messages.count("p" + std::to_string(process) + "#" + std::to_string(index)),
                      1u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, DllExchange,
                         testing::Values(ExchangeCase{"FiftyExchanges", 1, 50},
                                         ExchangeCase{"OneSenderOf2000", 1, 2000},
                                         ExchangeCase{"FourSendersOf2000", 4, 2000}),
                         [](const testing::TestParamInfo<ExchangeCase> &info) {
                             return std::string(info.param.name);
                         });

// The example hosts in C, linked with the import library, and a host that
// finds the functions by their plain names with GetProcAddress, deliver to
// one another: the export table's names, the import library's and the
// calling convention of the functions and of the final function agree (on
// 32-bit Windows, too).
TEST(DllHosts, ImportLibraryHostsAndLoadingHostsDeliverToEachOther) {
    LoggedHost::Options exampleOptions;
    const std::string linked = pellandra::test::uniqueChannel("dll-linked");
    exampleOptions.helper = "example_receiver";
    LoggedHost exampleReceiver({linked}, exampleOptions);
    ASSERT_TRUE(exampleReceiver.waitUntilReceiving(60s));
    std::unique_ptr<LoggedHost> loading = dllHost({"send", linked, "1", "loaded"});
    EXPECT_TRUE(exitedWith(loading->finish(), 0)) << loading->process().standardOutput();
    exampleOptions.helper = "example_sender";
    LoggedHost suicide({linked, PELLANDRA_INSTRUCTION_SUICIDE}, exampleOptions);
    EXPECT_TRUE(exitedWith(suicide.finish(), 0)) << suicide.process().standardOutput();
    ASSERT_TRUE(exitedWith(exampleReceiver.finish(), 0));
    const std::string received = exampleReceiver.process().standardOutput();
    EXPECT_EQ(received.rfind("receiver: suicide instruction received on " + linked +
                                 "\nreceiver: stopped receiving on " + linked + ": ",
                             0),
              0u)
        << received;
    EXPECT_EQ(pellandra::test::arrivedMessages(exampleReceiver, linked).count("loaded#0"), 1u);

    const std::string loaded = pellandra::test::uniqueChannel("dll-loaded");
    std::unique_ptr<LoggedHost> loadingReceiver = dllHost({"receive", loaded});
    ASSERT_TRUE(loadingReceiver->waitUntilReceiving(60s));
    LoggedHost sleep({loaded, PELLANDRA_INSTRUCTION_SLEEP, "good night"}, exampleOptions);
    EXPECT_TRUE(exitedWith(sleep.finish(), 0)) << sleep.process().standardOutput();
    EXPECT_EQ(sleep.process().standardOutput(),
              "sender: delivered " PELLANDRA_INSTRUCTION_SLEEP " to " + loaded + "\n");
    ASSERT_TRUE(exitedWith(loadingReceiver->finish(), 0));
    EXPECT_EQ(loadingReceiver->process().standardOutput(), "returned\n");
    EXPECT_EQ(pellandra::test::arrivedMessages(*loadingReceiver, loaded).count("good night"), 1u);
}

} // namespace
