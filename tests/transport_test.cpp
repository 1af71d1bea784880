// The transport under hostile peers and bad luck: connections to a receiver's
// endpoint that close before or during the handshake, a receiver stopped while
// a send runs, and a sender that connects and closes without sending. After
// each, the receiver must still act on the next envelope. The receiver and the
// senders are processes of their own with logging on; the hostile connections
// come from the test process.
#include "PellandraIPC.h"
#include "helpers/ReceiverProbe.h"
#include "support/LoggedHost.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <nng/compat/nanomsg/nn.h>
#include <nng/compat/nanomsg/pipeline.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using pellandra::test::eventually;
using pellandra::test::exitedWith;
using pellandra::test::LoggedHost;
using pellandra::test::uniqueChannel;

namespace {

const std::string sleepInstruction = PELLANDRA_INSTRUCTION_SLEEP;

// How often each hostile connection is made in a row: the fault it guards
// against is a race that one try may miss.
constexpr int repetitions = 20;

std::string endpointPath(const std::string &channel) {
    return "/tmp/" + channel + ".ipc";
}

// A connected local stream socket to the endpoint; -1 when it cannot connect.
int connectTo(const std::string &path) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (descriptor < 0 ||
        ::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        return -1;
    }
    return descriptor;
}

// The handshake header a push socket sends: 0, "SP", 0, protocol 0x50, 0, 0.
constexpr std::array<unsigned char, 8> pushHeader = {0, 'S', 'P', 0, 0, 0x50, 0, 0};

struct HostileCase {
    std::string name;
    // Makes one hostile connection; gives whether it could.
    std::function<bool(const std::string &path)> connectOnce;
};

bool connectAndClose(const std::string &path) {
    const int descriptor = connectTo(path);
    if (descriptor < 0) {
        return false;
    }
    ::close(descriptor);
    return true;
}

std::function<bool(const std::string &)> writeAndClose(std::vector<unsigned char> bytes) {
    return [bytes](const std::string &path) {
        const int descriptor = connectTo(path);
        if (descriptor < 0) {
            return false;
        }
        const bool written = ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
        ::close(descriptor);
        return written;
    };
}

bool pushSocketClosedAfterConnect(const std::string &path) {
    const int socket = nn_socket(AF_SP, NN_PUSH);
    if (socket < 0) {
        return false;
    }
    const bool connected = nn_connect(socket, ("ipc://" + path).c_str()) >= 0;
    nn_close(socket);
    return connected;
}

std::vector<HostileCase> hostileCases() {
    std::vector<HostileCase> cases = {
        {"ConnectAndClose", connectAndClose},
        {"PushSocketClosedRightAfterConnect", pushSocketClosedAfterConnect},
        {"WrongHeaderThenClose", writeAndClose({'G', 'E', 'T', ' ', '/', ' ', 'H', 'T'})},
    };
    for (std::size_t count = 1; count <= pushHeader.size(); ++count) {
        cases.push_back({"HeaderBytes" + std::to_string(count) + "ThenClose",
                         writeAndClose({pushHeader.begin(), pushHeader.begin() + count})});
    }
    return cases;
}

void PrintTo(const HostileCase &hostile, std::ostream *out) {
    *out << hostile.name;
}

class HostileConnection : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileConnection, LeavesTheReceiverActingOnTheNextEnvelope) {
    const HostileCase &hostile = GetParam();
    const std::string channel = uniqueChannel("hostile-" + hostile.name);
    LoggedHost receiving({"receive", channel, "final"});
    ASSERT_TRUE(receiving.waitUntilReceiving());

    for (int index = 0; index < repetitions; ++index) {
        ASSERT_TRUE(hostile.connectOnce(endpointPath(channel))) << "connection " << index;
    }

    // A valid sleep instruction, sent with PellandraMessage_SendMessage, makes
    // the receiver return; a stalled receiver never does.
    LoggedHost sleeping({"send", channel, "1", sleepInstruction, "end"});
    EXPECT_TRUE(exitedWith(sleeping.finish(), 0))
        << sleeping.process().standardOutput() << testing::PrintToString(sleeping.logLines());
    ASSERT_TRUE(exitedWith(receiving.finish(), 0))
        << "the receiver no longer receives: " << testing::PrintToString(receiving.logLines());
    EXPECT_EQ(receiving.process().standardOutput(), "returned final=0\n");
    EXPECT_TRUE(receiving.logged("[" + channel + "] Execute sleep phase"));
}

INSTANTIATE_TEST_SUITE_P(Transport, HostileConnection, ::testing::ValuesIn(hostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase> &info) {
                             return info.param.name;
                         });

TEST(Transport, SilentConnectionsLeftOpenDoNotKeepOthersOut) {
    const std::string channel = uniqueChannel("silent-peers");
    LoggedHost receiving({"receive", channel, "final"});
    ASSERT_TRUE(receiving.waitUntilReceiving());

    std::vector<int> silent;
    for (int index = 0; index < repetitions; ++index) {
        const int descriptor = connectTo(endpointPath(channel));
        ASSERT_GE(descriptor, 0);
        silent.push_back(descriptor);
    }
    LoggedHost sleeping({"send", channel, "1", sleepInstruction, "end"});
    EXPECT_TRUE(exitedWith(sleeping.finish(), 0)) << sleeping.process().standardOutput();
    EXPECT_TRUE(exitedWith(receiving.finish(), 0)) << "the receiver no longer receives";
    for (const int descriptor : silent) {
        ::close(descriptor);
    }
}

// The state letter of a process in /proc/PID/stat ('T' when stopped).
char processState(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : '?';
}

// A receiver stopped as Ctrl-Z or a debugger stops it: a sender connects, finds
// no greeting and gives up, and only then does the receiver go on, into a
// connection whose peer is gone.
TEST(Transport, AReceiverStoppedWhileASendRunsActsOnTheNextMessage) {
    const std::string channel = uniqueChannel("stopped-receiver");
    LoggedHost receiving({"receive", channel, "final"});
    ASSERT_TRUE(receiving.waitUntilReceiving());
    // Stopped in its receive call, where a sender finds it ready.
    ASSERT_TRUE(eventually([&] { return pellandra::test::receiverWaits(channel); }));

    receiving.process().kill(SIGSTOP);
    ASSERT_TRUE(eventually([&] { return processState(receiving.process().pid()) == 'T'; }));
    const auto stoppedAt = std::chrono::steady_clock::now();

    LoggedHost during({"send", channel, "1", "Note", "during"});
    const int duringStatus = during.finish();
    ASSERT_TRUE(exitedWith(duringStatus, 0) || exitedWith(duringStatus, 1))
        << during.process().standardOutput();
    EXPECT_TRUE(during.logged("[" + channel + "] SendMessage state ready"))
        << "the sender did not reach the receiver's endpoint: "
        << testing::PrintToString(during.logLines());
    std::this_thread::sleep_until(stoppedAt + 3s);
    receiving.process().kill(SIGCONT);

    LoggedHost sleeping({"send", channel, "1", sleepInstruction, "end"});
    EXPECT_TRUE(exitedWith(sleeping.finish(), 0))
        << sleeping.process().standardOutput() << testing::PrintToString(sleeping.logLines());
    ASSERT_TRUE(exitedWith(receiving.finish(), 0))
        << "the receiver no longer receives: " << testing::PrintToString(receiving.logLines());
    EXPECT_EQ(receiving.process().standardOutput(), "returned final=0\n");
    // Nothing that a send accepted is lost.
    if (exitedWith(duringStatus, 0)) {
        EXPECT_TRUE(receiving.logged("[" + channel + "] Receive message: during"));
    }
}

// A record that cannot be sent (a text absent) must not cost the next one.
TEST(Transport, ARecordWithAnAbsentTextLeavesTheReceiverActingOnTheNextOne) {
    const std::string channel = uniqueChannel("absent-text");
    LoggedHost receiving({"receive", channel, "final"});
    ASSERT_TRUE(receiving.waitUntilReceiving());

    for (const std::string absent : {"Message", "From"}) {
        LoggedHost refused({"send", channel, "5", "Note", "refused", "--absent", absent});
        EXPECT_TRUE(exitedWith(refused.finish(), 1)) << refused.process().standardOutput();
        EXPECT_NE(refused.process().standardOutput().find("accepted 0 of 5"), std::string::npos);
    }
    LoggedHost valid({"send", channel, "1", "Note", "after"});
    EXPECT_TRUE(exitedWith(valid.finish(), 0)) << valid.process().standardOutput();
    LoggedHost sleeping({"send", channel, "1", sleepInstruction, "end"});
    EXPECT_TRUE(exitedWith(sleeping.finish(), 0)) << sleeping.process().standardOutput();

    ASSERT_TRUE(exitedWith(receiving.finish(), 0)) << "the receiver no longer receives";
    EXPECT_TRUE(receiving.logged("[" + channel + "] Receive message: after"));
    EXPECT_FALSE(receiving.logged("refused"));
}

// The calls a receive-threads host has finished.
int returnedCalls(LoggedHost &host) {
    int calls = 0;
    for (const std::string &line : pellandra::test::splitLines(host.process().standardOutput())) {
        calls += line.rfind("returned ", 0) == 0 ? 1 : 0;
    }
    return calls;
}

// Fails once the receiver has not finished a call for a long while although
// senders go on; returns when `done` holds.
void watchReceiverProgress(LoggedHost &receiving, const std::function<bool()> &done) {
    constexpr auto stalledFor = 60s;
    int seen = returnedCalls(receiving);
    auto lastProgress = std::chrono::steady_clock::now();
    while (!done()) {
        const int calls = returnedCalls(receiving);
        if (calls != seen) {
            seen = calls;
            lastProgress = std::chrono::steady_clock::now();
        }
        ASSERT_LT(std::chrono::steady_clock::now() - lastProgress, stalledFor)
            << "no receiver call has returned for 60 s after " << seen << " calls";
        std::this_thread::sleep_for(20ms);
    }
}

struct ClosingCase {
    std::string name;
    std::string hostMode; // receive-loop or receive-threads
};

void PrintTo(const ClosingCase &closing, std::ostream *out) {
    *out << closing.name;
}

class ClosingReceiver : public ::testing::TestWithParam<ClosingCase> {};

// A host calls the receiver again after each return, on the same thread or
// on a new one each time, while four sender processes send sleep
// instructions back to back: the receiver's socket closes while the next
// envelope is on its way, and finally on the suicide path with a final
// function. No close may hang.
TEST_P(ClosingReceiver, WhileSendersConnectNeverHangs) {
    const std::string channel = uniqueChannel("closing-" + GetParam().name);
    LoggedHost receiving({GetParam().hostMode, channel});
    ASSERT_TRUE(receiving.waitUntilReceiving());

    std::vector<std::unique_ptr<LoggedHost>> senders;
    for (int sender = 0; sender < 4; ++sender) {
        senders.push_back(std::make_unique<LoggedHost>(std::vector<std::string>{
            "send", channel, "100", sleepInstruction, "s", "--tag", std::to_string(sender)}));
    }
    watchReceiverProgress(receiving, [&] {
        return std::none_of(senders.begin(), senders.end(),
                            [](auto &host) { return host->process().running(); });
    });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_GT(returnedCalls(receiving), 0);

    // A send that finds the receiver between two calls may fail at once: send
    // again until one is accepted.
    bool accepted = false;
    watchReceiverProgress(receiving, [&] {
        LoggedHost suicide({"send", channel, "1", PELLANDRA_INSTRUCTION_SUICIDE, "end"});
        accepted = exitedWith(suicide.finish(), 0);
        return accepted || !receiving.process().running();
    });
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(exitedWith(receiving.finish(), 0));
    EXPECT_NE(receiving.process().standardOutput().find("final function called\n"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Transport, ClosingReceiver,
                         ::testing::Values(ClosingCase{"SameThread", "receive-loop"},
                                           ClosingCase{"NewThreadEachCall", "receive-threads"}),
                         [](const ::testing::TestParamInfo<ClosingCase> &info) {
                             return info.param.name;
                         });

} // namespace
