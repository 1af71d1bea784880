// Faults while messages flow: processes killed in the middle of the lock
// protocol, the log folder taken away, and many senders at once. Every host is
// a process of its own with logging on.
#include "Message/Digest.h"
#include "PellandraIPC.h"
#include "Tool/NamedLock.h"
#include "platform/platform.h"
#include "support/LockHolder.h"
#include "support/LoggedHost.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using pellandra::test::eventually;
using pellandra::test::exitedWith;
using pellandra::test::killedBy;
using pellandra::test::LoggedHost;
using pellandra::test::splitLines;
using pellandra::test::uniqueChannel;

namespace {

const std::string sleepInstruction = PELLANDRA_INSTRUCTION_SLEEP;

LoggedHost receiver(const std::string &channel) {
    return LoggedHost({"receive", channel, "final"});
}

LoggedHost sender(const std::string &channel, int count, const std::string &message,
                  std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{"send", channel, std::to_string(count), "Note", message};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return LoggedHost(arguments);
}

bool sendSleep(const std::string &channel) {
    LoggedHost sleeping({"send", channel, "1", sleepInstruction, "end"});
    return exitedWith(sleeping.finish(), 0);
}

// The Message texts a receiver acted on, in the order it logged them.
std::vector<std::string> receivedMessages(const LoggedHost &host, const std::string &channel) {
    std::vector<std::string> messages;
    const std::string prefix = "[PellandraIPC][Normal] [" + channel + "] Receive message: ";
    for (const auto &line : host.logLines()) {
        if (line.rfind(prefix, 0) == 0) {
            messages.push_back(line.substr(prefix.size()));
        }
    }
    return messages;
}

// Adds the Message texts of the envelopes the receiver refused; gives their number.
std::size_t addRefusedMessages(const LoggedHost &host, const std::string &channel,
                               std::multiset<std::string> &messages) {
    static const std::regex refused(
        R"re(\[PellandraIPC\]\[Warning\] \[[^\]]+\] Message: .*"Message":"([^"]*)".*)re");
    std::size_t count = 0;
    for (const auto &line : host.logLines()) {
        std::smatch match;
        if (line.find("[" + channel + "] Message: ") != std::string::npos &&
            std::regex_match(line, match, refused)) {
            messages.insert(match[1]);
            ++count;
        }
    }
    return count;
}

// The results a sender host printed, one per send ("send N result R").
std::vector<int> sendResults(LoggedHost &host) {
    std::vector<int> results;
    static const std::regex line(R"(send (\d+) result (\d))");
    for (const auto &text : splitLines(host.process().standardOutput())) {
        std::smatch match;
        if (std::regex_match(text, match, line)) {
            results.push_back(std::stoi(match[2]));
        }
    }
    return results;
}

TEST(Faults, ReceiverKilledWhileMessagesFlowIsGoneAtOnceAndReplacedAtOnce) {
    const std::string channel = uniqueChannel("killed-in-flow");
    LoggedHost first = receiver(channel);
    ASSERT_TRUE(first.waitUntilReceiving());

    constexpr int count = 400;
    LoggedHost streaming = sender(channel, count, "m");
    ASSERT_TRUE(eventually([&] { return receivedMessages(first, channel).size() >= 30; }, 60s));
    first.process().kill(SIGKILL);
    ASSERT_TRUE(killedBy(first.finish(), SIGKILL));

    // Every send after the kill fails, none hangs: no receiver holds the
    // exist lock any more.
    ASSERT_TRUE(exitedWith(streaming.finish(120s), 1)) << streaming.process().standardOutput();
    const std::vector<int> results = sendResults(streaming);
    ASSERT_EQ(results.size(), static_cast<std::size_t>(count));
    const auto firstFailure = std::find(results.begin(), results.end(), 0);
    ASSERT_NE(firstFailure, results.end());
    EXPECT_TRUE(std::all_of(firstFailure, results.end(), [](int result) { return result == 0; }));
    EXPECT_GE(streaming.countLogged("[" + channel + "] Message receiver does not exist"),
              static_cast<std::size_t>(results.end() - firstFailure) - 1);

    // What the killed receiver got was sent and accepted, each message once.
    // Messages the transport had accepted but the receiver had not yet taken
    // die with it: the ready lock tells that the receiver waits, not that it
    // has taken the message before, so under load several can be on the way.
    const auto accepted = static_cast<std::size_t>(firstFailure - results.begin());
    const std::vector<std::string> received = receivedMessages(first, channel);
    std::set<std::string> sent;
    for (std::size_t index = 0; index < accepted; ++index) {
        sent.insert("m#" + std::to_string(index));
    }
    EXPECT_EQ(std::set<std::string>(received.begin(), received.end()).size(), received.size());
    for (const std::string &message : received) {
        EXPECT_EQ(sent.count(message), 1u) << message;
    }

    LoggedHost replacement = receiver(channel);
    ASSERT_TRUE(replacement.waitUntilReceiving());
    EXPECT_FALSE(replacement.logged("Wait for receiver get exist mutex lock"));
    EXPECT_FALSE(replacement.logged("Bind ipc state: Fail"));
    ASSERT_TRUE(sendSleep(channel));
    ASSERT_TRUE(exitedWith(replacement.finish(), 0));
    EXPECT_EQ(replacement.process().standardOutput(), "returned final=0\n");
}

// The sender lock of a channel, as a sender names it.
std::string senderLockName(const std::string &channel) {
    const pellandra::OwnedText digest = pellandra::digestText(channel.c_str());
    return pellandra::platform::utf16ToUtf8(
        pellandra::buildLockName(pellandra::senderLockPrefix, digest.get()));
}

// Lets a receiver seem to exist, and another process take the sender lock as
// a sender delivering would; then starts the given senders, and kills the
// process holding the sender lock once each of them waits for that lock: its
// handle open and blocked in the wait, so that the lock is found abandoned on
// the first attempt, not made afresh, and long before an attempt times out.
class SenderLockHolderKilled {
  public:
    SenderLockHolderKilled(const std::string &channel, const std::vector<std::string> &messages)
        : holder_({"hold", channel, "exist"}),
          sender_({"lock:" + senderLockName(channel) + ":0", "hold"}) {
        EXPECT_TRUE(eventually([&] { return holder_.process().standardOutput() == "held\n"; }));
        EXPECT_TRUE(sender_.says("lock taken")) << sender_.output();
        // Each host lives on after its call, as a host does.
        for (const std::string &message : messages) {
            waiting.push_back(std::make_unique<LoggedHost>(std::vector<std::string>{
                "send", channel, "1", "Note", message, "--linger", "20000"}));
        }
        const std::string futexCall = std::to_string(SYS_futex);
        for (auto &host : waiting) {
            EXPECT_TRUE(eventually([&] { return host->logged("SendMessage target exist"); }));
            EXPECT_TRUE(eventually([&] {
                return pellandra::test::blockingSystemCall(host->process().pid()) == futexCall;
            }));
        }
        sender_.kill();
    }

    static bool callReturned(LoggedHost &host) {
        return host.process().standardOutput().find("lingering") != std::string::npos;
    }

    std::vector<std::unique_ptr<LoggedHost>> waiting;

  private:
    LoggedHost holder_;
    pellandra::test::LockHolder sender_;
};

TEST(Faults, SenderKilledHoldingTheSenderLockLeavesItToTheNextSender) {
    const std::string channel = uniqueChannel("killed-sender");
    SenderLockHolderKilled fault(channel, {"next"});
    LoggedHost &next = *fault.waiting.front();

    // Its first attempt finds the lock abandoned, the next one takes it, and it
    // goes on to probe the receiver until it gives up.
    ASSERT_TRUE(eventually([&] { return SenderLockHolderKilled::callReturned(next); }, 60s));
    EXPECT_EQ(next.countLogged("[" + channel + "] SendMessage get mutex lock fail"), 1u);
    EXPECT_EQ(next.countLogged("SendMessage wait receiver ready"), 256u);
    EXPECT_TRUE(next.logged("[PellandraIPC][Warning] getMutexLock try too many times"));
    EXPECT_FALSE(next.logged("nn_send"));

    // It gave the lock back: a sender of another process takes it at once
    // while that host lives on.
    LoggedHost last = sender(channel, 1, "last");
    ASSERT_TRUE(exitedWith(last.finish(), 1));
    EXPECT_EQ(last.countLogged("SendMessage get mutex lock fail"), 0u);
    EXPECT_EQ(last.countLogged("SendMessage wait receiver ready"), 256u);
    EXPECT_TRUE(next.process().running()) << "the check took longer than the host lingers";
}

TEST(Faults, SendersWaitingWhenTheSenderLockIsAbandonedEachGetItInTurn) {
    const std::string channel = uniqueChannel("killed-sender-crowd");
    SenderLockHolderKilled fault(channel, {"first", "second", "third"});

    // The lock passes from one call to the next, not from one host's end to
    // the next: the waiter that found it abandoned does not keep it.
    for (auto &host : fault.waiting) {
        ASSERT_TRUE(eventually([&] { return SenderLockHolderKilled::callReturned(*host); }, 60s))
            << "the sender lock stays taken";
        EXPECT_EQ(host->countLogged("SendMessage wait receiver ready"), 256u);
        EXPECT_TRUE(host->logged("[PellandraIPC][Warning] getMutexLock try too many times"));
    }
    for (auto &host : fault.waiting) {
        EXPECT_TRUE(host->process().running())
            << "a sender got the lock only once the host that had it before had ended";
    }
}

// Takes a folder away from under a host that keeps writing into it: renamed
// first, so that its path leads nowhere at once, then removed, again when a
// write that had found the folder just before added a file meanwhile.
void removeWhileWrittenTo(const std::filesystem::path &folder) {
    const std::filesystem::path away = folder.string() + ".removed";
    std::filesystem::rename(folder, away);
    EXPECT_TRUE(eventually([&] {
        std::error_code notYet;
        std::filesystem::remove_all(away, notYet);
        return !notYet;
    })) << away;
}

TEST(Faults, LogFolderRemovedWhileHostsRunDropsLinesAndMessagingGoesOn) {
    const std::string channel = uniqueChannel("no-log-folder");
    LoggedHost::Options options;
    options.logSubdirectory = "logs";
    LoggedHost receiving({"receive", channel, "final"}, options);
    ASSERT_TRUE(receiving.waitUntilReceiving());

    constexpr int count = 200;
    LoggedHost streaming({"send", channel, std::to_string(count), "Note", "m"}, options);
    ASSERT_TRUE(eventually([&] { return receivedMessages(receiving, channel).size() >= 20; }, 60s));
    removeWhileWrittenTo(receiving.logDirectory());
    removeWhileWrittenTo(streaming.logDirectory());

    ASSERT_TRUE(exitedWith(streaming.finish(120s), 0)) << streaming.process().standardOutput();
    EXPECT_NE(streaming.process().standardOutput().find("accepted 200 of 200"), std::string::npos);
    EXPECT_TRUE(receiving.process().running());
    // The writer does not make the folder again: the lines are dropped.
    EXPECT_FALSE(std::filesystem::exists(receiving.logDirectory()));
    EXPECT_FALSE(std::filesystem::exists(streaming.logDirectory()));

    // Once the folder is back, the lines reach the file again.
    std::filesystem::create_directories(receiving.logDirectory());
    ASSERT_TRUE(sendSleep(channel));
    ASSERT_TRUE(exitedWith(receiving.finish(), 0));
    EXPECT_EQ(receiving.process().standardOutput(), "returned final=0\n");
    const std::vector<std::string> expected = {
        "[PellandraIPC][Normal] PellandraMessage verify state: Success",
        "[PellandraIPC][Warning] [" + channel + "] Receive nanomsg from: app",
        "[PellandraIPC][Normal] [" + channel + "] Receive To: " + channel,
        "[PellandraIPC][Normal] [" + channel + "] Receive instruction: " + sleepInstruction,
        "[PellandraIPC][Normal] [" + channel + "] Receive message: end",
        "[PellandraIPC][Normal] [" + channel + "] Execute sleep phase",
    };
    // The receiver may still have been at the last streamed messages when the
    // folder came back: their lines may come first, the sleep's come last.
    const std::vector<std::string> lines = receiving.logLines();
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(
        std::vector<std::string>(lines.end() - static_cast<long>(expected.size()), lines.end()),
        expected);
    const std::set<std::string> streamed = {expected[0], expected[1], expected[2],
                                            "[PellandraIPC][Normal] [" + channel +
                                                "] Receive instruction: Note"};
    for (auto line = lines.begin(); line != lines.end() - static_cast<long>(expected.size());
         ++line) {
        EXPECT_TRUE(streamed.contains(*line) || line->starts_with("[PellandraIPC][Normal] [" +
                                                                  channel + "] Receive message: m"))
            << *line;
    }
}

// Debian's nng 1.5.2 stopped taking connections for good once one closed
// before the receiver's greeting reached it: every later send was accepted by
// the transport and never received. Any process that may connect to the
// endpoint could do this with one connect and close; our nng build mends it
// (patches/nng/0001-*), and tests/transport_test.cpp tries more such peers.
TEST(Faults, AConnectionClosedAtOnceDoesNotStallTheReceiver) {
    const std::string channel = uniqueChannel("closed-at-once");
    LoggedHost receiving = receiver(channel);
    ASSERT_TRUE(receiving.waitUntilReceiving());

    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/%s.ipc", channel.c_str());
    ASSERT_EQ(::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address),
              0);
    ::close(descriptor);

    LoggedHost after = sender(channel, 1, "after");
    ASSERT_TRUE(exitedWith(after.finish(), 0));
    EXPECT_TRUE(eventually([&] { return receivedMessages(receiving, channel).size() == 1; }))
        << "the receiver no longer receives";
    ASSERT_TRUE(sendSleep(channel));
    EXPECT_TRUE(exitedWith(receiving.finish(10s), 0));
}

// A physical line of a log file: time stamp, elapsed milliseconds, level,
// process and thread, module tag, tag, text, CR LF.
const std::regex
    wholeLogLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \(\d+\) DEBUG \[(\d+)-(\d+)\] )"
                 R"(\[PellandraIPC\]\[(Normal|Warning|Error)\] [^\r\n]*\r\n)");

// Checks that every line of the host's log is whole; gives the texts of each
// thread, in order, from the module tag on.
std::map<std::string, std::vector<std::string>> linesByThread(const LoggedHost &host) {
    std::map<std::string, std::vector<std::string>> threads;
    for (const std::string &line : host.rawLogLines()) {
        std::smatch match;
        EXPECT_TRUE(std::regex_match(line, match, wholeLogLine)) << line;
        if (!match.empty()) {
            const auto text = line.find("[PellandraIPC]");
            threads[match[2]].push_back(line.substr(text, line.size() - text - 2));
        }
    }
    return threads;
}

TEST(Faults, SixteenThreadsAndEightProcessesLoseNothingAndLogWholeLines) {
    const std::string channel = uniqueChannel("crowd");
    LoggedHost receiving = receiver(channel);
    ASSERT_TRUE(receiving.waitUntilReceiving());

    constexpr int threads = 16;
    constexpr int perThread = 25;
    constexpr int processes = 8;
    constexpr int perProcess = 25;
    LoggedHost threaded(
        {"send-threads", channel, std::to_string(threads), std::to_string(perThread), "Note", "m"});
    std::vector<std::unique_ptr<LoggedHost>> senders;
    for (int process = 0; process < processes; ++process) {
        senders.push_back(std::make_unique<LoggedHost>(
            std::vector<std::string>{"send", channel, std::to_string(perProcess), "Note", "p",
                                     "--tag", std::to_string(process)}));
    }
    ASSERT_TRUE(exitedWith(threaded.finish(300s), 0)) << threaded.process().standardOutput();
    for (auto &host : senders) {
        ASSERT_TRUE(exitedWith(host->finish(300s), 0)) << host->process().standardOutput();
    }
    ASSERT_TRUE(sendSleep(channel));
    ASSERT_TRUE(exitedWith(receiving.finish(), 0));

    std::multiset<std::string> expected;
    for (int thread = 0; thread < threads; ++thread) {
        for (int index = 0; index < perThread; ++index) {
            expected.insert("mt" + std::to_string(thread) + "#" + std::to_string(index));
        }
    }
    for (int process = 0; process < processes; ++process) {
        for (int index = 0; index < perProcess; ++index) {
            expected.insert("p" + std::to_string(process) + "#" + std::to_string(index));
        }
    }
    expected.insert("end");
    // Each message reached the receiver exactly once. A host stamps its
    // message before the call, and 24 senders take turns at one sender lock:
    // on a slow machine a message can wait beyond the freshness window and
    // then arrives as a replay, refused, but not lost.
    std::multiset<std::string> arrived;
    for (const std::string &message : receivedMessages(receiving, channel)) {
        arrived.insert(message);
    }
    const std::size_t stale = addRefusedMessages(receiving, channel, arrived);
    EXPECT_EQ(arrived, expected);
    EXPECT_EQ(receiving.countLogged("PellandraMessage verify fail: Replay attack"), stale);
    EXPECT_FALSE(receiving.logged("PellandraMessage verify state: Fail"));
    if (stale > 0) {
        std::cout << "[          ] " << stale << " of " << expected.size()
                  << " messages waited beyond the freshness window" << std::endl;
    }

    // Every line whole, in every log; and in the threaded sender's log each
    // thread's envelope line is followed by its own length line.
    linesByThread(receiving);
    for (auto &host : senders) {
        linesByThread(*host);
    }
    // The sending threads, and the main thread that started the log.
    const auto byThread = linesByThread(threaded);
    EXPECT_EQ(byThread.size(), static_cast<std::size_t>(threads) + 1);
    const std::string envelopeHead = "[PellandraIPC][Normal] [" + channel + "] nn_send Message: ";
    const std::string lengthHead = "[PellandraIPC][Warning] [" + channel + "] nn_send strlen: ";
    std::size_t envelopes = 0;
    for (const auto &[thread, lines] : byThread) {
        for (std::size_t index = 0; index < lines.size(); ++index) {
            if (lines[index].rfind(envelopeHead, 0) != 0) {
                continue;
            }
            ++envelopes;
            const std::string envelope = lines[index].substr(envelopeHead.size());
            ASSERT_LT(index + 1, lines.size());
            EXPECT_EQ(lines[index + 1], lengthHead + std::to_string(envelope.size() + 1));
            EXPECT_NE(envelope.find("\"Message\":\"mt"), std::string::npos) << envelope;
        }
    }
    EXPECT_EQ(envelopes, static_cast<std::size_t>(threads * perThread));
}

} // namespace
