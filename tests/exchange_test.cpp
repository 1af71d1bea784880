// Senders and receivers in separate processes, with logging on and the log
// files read back.
#include "PellandraIPC.h"
#include "Tool/NamedLock.h"
#include "support/LoggedHost.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <nng/compat/nanomsg/nn.h>
#include <nng/compat/nanomsg/pipeline.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace std::chrono_literals;
using pellandra::test::ChildProcess;
using pellandra::test::exitedWith;
using pellandra::test::TemporaryDirectory;

namespace {

const std::string sleepInstruction = PELLANDRA_INSTRUCTION_SLEEP;
const std::string suicideInstruction = PELLANDRA_INSTRUCTION_SUICIDE;

// A host process with its own log configuration and log file, and the secret
// every process of the test shares.
using Host = pellandra::test::LoggedHost;
using pellandra::test::arrivedMessages;

using pellandra::test::uniqueChannel;

// The mode picks what the host does around the receive: "final" hands over a final function and
// prints whether it ran, "exit" has none, and "again" receives a second time after the first
// sleep.
Host receiver(const std::string &channel, const std::string &mode) {
    return Host({"receive", channel, mode});
}

Host sender(const std::string &channel, int count, const std::string &instruction,
            const std::string &message, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{"send", channel, std::to_string(count), instruction,
                                       message};
    // Options such as --offset, --tamper or --tag follow the five fixed arguments.
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return Host(arguments);
}

// Removes lines that depend on scheduling: a sender may find the receiver
// between two receives and probe again.
std::vector<std::string> withoutProbeRetries(std::vector<std::string> lines) {
    // The lines that stay keep their order, so a test may still check them by index.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string &line) {
                                   return line.find("SendMessage wait receiver ready") !=
                                          std::string::npos;
                               }),
                lines.end());
    return lines;
}

TEST(Exchange, SenderAndReceiverLogExactlyTheirLines) {
    // The name is fixed because the expected lines and the endpoint's path are written out in full
    // below. Runs at the same time would meet at one endpoint.
    Host receiving = receiver("demo", "final");
    ASSERT_TRUE(receiving.waitUntilReceiving());

    // A plain instruction leaves the receiver waiting and a sleep makes it return, so one receive
    // call covers both paths, and its log ends with the sleep.
    Host plain = sender("demo", 1, "Note", "first");
    ASSERT_TRUE(exitedWith(plain.finish(), 0)) << plain.process().standardOutput();
    Host sleeping = sender("demo", 1, sleepInstruction, "hello");
    ASSERT_TRUE(exitedWith(sleeping.finish(), 0)) << sleeping.process().standardOutput();
    ASSERT_TRUE(exitedWith(receiving.finish(), 0));
    // final=0 says that the final function did not run: a sleep only returns to the caller.
    EXPECT_EQ(receiving.process().standardOutput(), "returned final=0\n");

    const auto sent = withoutProbeRetries(sleeping.logLines());
    // Fatal on a mismatch, since the lines are taken by index from here on.
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent[0], "[PellandraIPC][Normal] Log state: Enable");
    EXPECT_EQ(sent[1], "[PellandraIPC][Normal] [demo] IPC channel: ipc:///tmp/demo.ipc");
    EXPECT_EQ(sent[2], "[PellandraIPC][Normal] [demo] SendMessage target exist: demo");
    EXPECT_EQ(sent[3], "[PellandraIPC][Normal] [demo] SendMessage state ready");
    const std::string prefix = "[PellandraIPC][Normal] [demo] nn_send Message: ";
    // rfind with position 0 looks at the start of the line only, so this asks whether the line
    // begins with the prefix.
    ASSERT_EQ(sent[4].rfind(prefix, 0), 0u) << sent[4];
    const std::string envelope = sent[4].substr(prefix.size());
    EXPECT_TRUE(std::regex_match(
        envelope,
        std::regex(R"(\{"From":"app", "To":"demo", "Instruction":"PellandraInstruction_Sleep", )"
                   R"("Message":"hello", "TimeValue":"[0-9a-f]+", "HashValue":"[0-9A-F]{128}"\})")))
        << envelope;
    // The logged length counts the terminating zero, which is sent too, hence one more than the
    // text.
    EXPECT_EQ(sent[5], "[PellandraIPC][Warning] [demo] nn_send strlen: " +
                           std::to_string(envelope.size() + 1));
    EXPECT_EQ(sent[6], "[PellandraIPC][Normal] [demo] Send ipc state: Success");

    // Binding and claiming are logged once, then five lines for each of the two messages, then the
    // sleep. The whole log is compared, so an extra line fails the test just as a missing one
    // does.
    const std::vector<std::string> expected = {
        "[PellandraIPC][Normal] Log state: Enable",
        "[PellandraIPC][Normal] [demo] Binding channel: demo",
        "[PellandraIPC][Warning] [demo] Enable receiver get exist mutex lock",
        "[PellandraIPC][Normal] PellandraMessage verify state: Success",
        "[PellandraIPC][Warning] [demo] Receive nanomsg from: app",
        "[PellandraIPC][Normal] [demo] Receive To: demo",
        "[PellandraIPC][Normal] [demo] Receive instruction: Note",
        "[PellandraIPC][Normal] [demo] Receive message: first",
        "[PellandraIPC][Normal] PellandraMessage verify state: Success",
        "[PellandraIPC][Warning] [demo] Receive nanomsg from: app",
        "[PellandraIPC][Normal] [demo] Receive To: demo",
        "[PellandraIPC][Normal] [demo] Receive instruction: PellandraInstruction_Sleep",
        "[PellandraIPC][Normal] [demo] Receive message: hello",
        "[PellandraIPC][Normal] [demo] Execute sleep phase",
    };
    EXPECT_EQ(receiving.logLines(), expected);
}

TEST(Exchange, NullRecordIsRefusedWithOneLine) {
    Host host({"null"});
    ASSERT_TRUE(exitedWith(host.finish(), 0));
    // The refusal shows in the printed result, not in the exit code, which is 0 here.
    EXPECT_EQ(host.process().standardOutput(), "result 0\n");
    const std::vector<std::string> expected = {"[PellandraIPC][Normal] Log state: Enable",
                                               "[PellandraIPC][Warning] IPC Message: NULL"};
    EXPECT_EQ(host.logLines(), expected);
}

TEST(Exchange, RefusedChannelNamesTouchNoLock) {
    struct Case {
        std::vector<std::string> arguments;
        std::string line;
    };
    // The last two names hold byte sequences that strict UTF-8 forbids: \xc0\xaf is an overlong
    // form of the slash, and \xed\xa0\x80 encodes half of a surrogate pair. Names that are not
    // UTF-8 are left out of their log lines, while those with a separator are shown.
    const std::vector<Case> cases = {
        {{"send", "../etc/evil", "1", "Note", "x"},
         "[PellandraIPC][Warning] [../etc/evil] To: channel name holds a path separator: refused"},
        {{"send", "a\\b", "1", "Note", "x"},
         "[PellandraIPC][Warning] [a\\b] To: channel name holds a path separator: refused"},
        {{"receive", "x/y", "final"},
         "[PellandraIPC][Warning] [x/y] Receiver: channel name holds a path separator: refused"},
        // Invalid bytes would all convert to U+FFFD: "c\xff" and "c\xfe" would
        // share their locks while their endpoints differ.
        {{"send", "c\xff", "1", "Note", "x"},
         "[PellandraIPC][Warning] IPC channel: To: channel name is not valid UTF-8: refused"},
        {{"receive", "c\xfe", "final"},
         "[PellandraIPC][Warning] IPC channel: Receiver: channel name is not valid UTF-8: refused"},
        {{"receive", "over\xc0\xaflong", "final"},
         "[PellandraIPC][Warning] IPC channel: Receiver: channel name is not valid UTF-8: refused"},
        {{"send", "half\xed\xa0\x80", "1", "Note", "x"},
         "[PellandraIPC][Warning] IPC channel: To: channel name is not valid UTF-8: refused"},
    };
    // A Windows command line is UTF-16: bytes that are not UTF-8 never reach
    // a host there as they are, so those names are tried on POSIX only.
    const bool bytesReachTheHost = PELLANDRA_EXECUTABLE_SUFFIX[0] == '\0';
    for (const auto &c : cases) {
        if (!bytesReachTheHost && c.line.find("not valid UTF-8") != std::string::npos) {
            continue;
        }
        Host host(c.arguments);
        // A refused send makes the host exit with 1, while a refused receive returns and the host
        // exits with 0. A receiver that took the name would wait for a message and run into the 10
        // seconds.
        ASSERT_TRUE(
            pellandra::test::exitedWith(host.finish(10s), c.arguments[0] == "send" ? 1 : 0));
        const auto lines = host.logLines();
        // Only the log state and the refusal may appear. Any line about binding or a lock would be
        // a third one.
        ASSERT_EQ(lines.size(), 2u) << c.line << "\n" << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[1], c.line);
    }
}

TEST(Exchange, NoReceiverFailsAtOnceAndLeavesTheExistLockFree) {
    const std::string channel = uniqueChannel("absent");
    Host sending = sender(channel, 1, "Note", "x");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(exitedWith(sending.finish(), 1));
    // The sender must see from the exist lock that nobody receives and must not start probing for
    // readiness, which would take far longer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_TRUE(sending.logged("[" + channel + "] Message receiver does not exist"));
    EXPECT_FALSE(sending.logged("SendMessage target exist"));

    Host receiving = receiver(channel, "final");
    ASSERT_TRUE(receiving.waitUntilReceiving());
    // The sender has to try the exist lock to learn that it is free. Had it kept the lock, this
    // receiver would have logged that it waits.
    EXPECT_FALSE(receiving.logged("Wait for receiver get exist mutex lock"));
    Host sleeping = sender(channel, 1, sleepInstruction, "bye");
    EXPECT_TRUE(exitedWith(sleeping.finish(), 0));
    EXPECT_TRUE(exitedWith(receiving.finish(), 0));
}

TEST(Exchange, ReceiverThatNeverGetsReadyMakesSendersGiveUp) {
    const std::string channel = uniqueChannel("never-ready");
    // The holder takes only the exist lock, so senders find a receiver that never takes the ready
    // lock. Its output is awaited first: a sender that came earlier would report no receiver at
    // all.
    Host holder({"hold", channel, "exist"});
    ASSERT_TRUE(
        pellandra::test::eventually([&] { return holder.process().standardOutput() == "held\n"; }));

    Host first = sender(channel, 1, "Note", "first");
    // Probing the ready lock, the first sender holds the sender lock.
    ASSERT_TRUE(pellandra::test::eventually(
        [&] { return first.logged("SendMessage wait receiver ready"); }, 30s));
    // Started only once the first sender is known to hold the sender lock. Started together,
    // either could have got it first, and the counts at the end would not be certain.
    Host second = sender(channel, 1, "Note", "second");
    ASSERT_TRUE(exitedWith(first.finish(), 1));
    ASSERT_TRUE(exitedWith(second.finish(), 1));

    for (Host *host : {&first, &second}) {
        // Each sender gives up after 256 probes of its own; the time spent waiting for the sender
        // lock does not use them up.
        EXPECT_EQ(host->countLogged("SendMessage wait receiver ready"), 256u);
        EXPECT_TRUE(host->logged("[PellandraIPC][Warning] getMutexLock try too many times"));
        EXPECT_FALSE(host->logged("nn_send"));
    }
    // The second sender waited for the first one's sender lock, and got it
    // once the first gave up: the lock was free again afterwards.
    EXPECT_GE(second.countLogged("SendMessage get mutex lock fail"), 1u);
    // The first sender found the sender lock free, so it must not have logged one failed try.
    EXPECT_EQ(first.countLogged("SendMessage get mutex lock fail"), 0u);
}

TEST(Exchange, SuicideCallsTheFinalFunctionOnce) {
    const std::string channel = uniqueChannel("final");
    Host receiving = receiver(channel, "final");
    ASSERT_TRUE(receiving.waitUntilReceiving());
    Host sending = sender(channel, 1, suicideInstruction, "end");
    ASSERT_TRUE(exitedWith(sending.finish(), 0));
    ASSERT_TRUE(exitedWith(receiving.finish(), 0));
    // The output is compared whole, so a second call of the final function would show as another
    // line. The order matters too: the function runs before the receive returns.
    EXPECT_EQ(receiving.process().standardOutput(), "final function called\nreturned final=1\n");
    EXPECT_TRUE(receiving.logged("[" + channel + "] Execute suicide phase"));
    EXPECT_TRUE(receiving.logged("[" + channel + "] Final function mode"));
}

TEST(Exchange, SuicideWithoutFinalFunctionEndsTheProcess) {
    const std::string channel = uniqueChannel("exit");
    Host receiving = receiver(channel, "exit");
    ASSERT_TRUE(receiving.waitUntilReceiving());
    Host sending = sender(channel, 1, suicideInstruction, "end");
    ASSERT_TRUE(exitedWith(sending.finish(), 0));
    ASSERT_TRUE(exitedWith(receiving.finish(), 0));
    // The process ends inside the receive call, so the host never gets to print that it returned.
    EXPECT_EQ(receiving.process().standardOutput(), "");
    const auto lines = receiving.logLines();
    ASSERT_FALSE(lines.empty());
    // Nothing may be logged after this line, and it must have reached the file although the
    // process ends right there.
    EXPECT_EQ(lines.back(), "[PellandraIPC][Normal] [" + channel + "] Exit mode");
}

TEST(Exchange, SleepReturnsAndTheSameThreadReceivesAgainAtOnce) {
    const std::string channel = uniqueChannel("again");
    Host receiving = receiver(channel, "again");
    ASSERT_TRUE(receiving.waitUntilReceiving());
    Host first = sender(channel, 1, sleepInstruction, "one");
    ASSERT_TRUE(exitedWith(first.finish(), 0));
    // The first sender's exit does not show that the receiver is back in its second receive. The
    // claim line appears once per receive, so a count of 2 shows it.
    ASSERT_TRUE(pellandra::test::eventually(
        [&] { return receiving.countLogged("Enable receiver get exist mutex lock") == 2; }));
    EXPECT_EQ(receiving.countLogged("Binding channel"), 2u);
    // A wait here would mean that the first receive returned with the exist lock still taken.
    EXPECT_FALSE(receiving.logged("Wait for receiver get exist mutex lock"));
    Host second = sender(channel, 1, sleepInstruction, "two");
    ASSERT_TRUE(exitedWith(second.finish(), 0));
    ASSERT_TRUE(exitedWith(receiving.finish(), 0));
    EXPECT_EQ(receiving.process().standardOutput(), "returned 1\nreturned 2\n");
}

TEST(Exchange, RefusedAndForeignEnvelopesAreDroppedAndTheReceiverWaitsOn) {
    const std::string channel = uniqueChannel("refused");
    Host receiving = receiver(channel, "final");
    ASSERT_TRUE(receiving.waitUntilReceiving());
    struct Case {
        std::string instruction;
        std::vector<std::string> options;
        bool refusedBySender; // a time value that no receiver would take
    };
    // Stamps may be 2 seconds off. An offset of -3 only gets older, but one from the future comes
    // nearer as time passes: 5 leaves 3 seconds before it would be taken, where 3 would leave just
    // one. The last three cases are properly stamped and differ only in an instruction the
    // receiver does not know.
    const std::vector<Case> cases = {
        {sleepInstruction, {"--offset", "-3"}, true}, // stale
        {sleepInstruction, {"--offset", "5"}, true},  // from the future, for longer than a send takes
        {sleepInstruction, {"--tamper"}, false},      // changed after stamping
        {"PellandraInstruction_sleep", {}, false},    // differs in case
        {sleepInstruction + "X", {}, false},          // differs in length
        {"pellandrainstruction_suicide", {}, false},
    };
    for (const auto &c : cases) {
        Host sending = sender(channel, 1, c.instruction, "bad", c.options);
        // The exit code tells whether the envelope was sent, not whether it was acted on: the
        // changed envelope and the unknown instructions still give 0.
        ASSERT_TRUE(exitedWith(sending.finish(), c.refusedBySender ? 1 : 0)) << c.instruction;
        EXPECT_EQ(sending.logged("Envelope refused: its time value is not within 2 seconds"),
                  c.refusedBySender);
    }
    EXPECT_TRUE(receiving.process().running());
    // A proper sleep after the bad envelopes shows that the receiver still works. It also ends the
    // process, so the counts below are taken from a finished log.
    Host sleeping = sender(channel, 1, sleepInstruction, "good");
    ASSERT_TRUE(exitedWith(sleeping.finish(), 0));
    ASSERT_TRUE(exitedWith(receiving.finish(), 0));
    EXPECT_EQ(receiving.process().standardOutput(), "returned final=0\n");

    // None, because the senders held back both envelopes with a wrong time value before they
    // reached the receiver.
    EXPECT_EQ(receiving.countLogged("PellandraMessage verify fail: Replay attack"), 0u);
    // Exactly one, for the envelope changed after stamping. The unknown instructions pass this
    // check and are dropped later, as their logged instruction lines show.
    EXPECT_EQ(receiving.countLogged("[PellandraIPC][Warning] PellandraMessage verify state: Fail"),
              1u);
    EXPECT_EQ(receiving.countLogged("[" + channel + "] Verify PellandraMessage fail"), 1u);
    EXPECT_EQ(receiving.countLogged("[" + channel + "] Message: {\"From\":\"app\""), 1u);
    EXPECT_TRUE(receiving.logged("Receive instruction: PellandraInstruction_sleep"));
    EXPECT_TRUE(receiving.logged("Receive instruction: PellandraInstruction_SleepX"));
    EXPECT_TRUE(receiving.logged("Receive instruction: pellandrainstruction_suicide"));
    // The one sleep is the proper one; the near misses in case and length must not be taken for
    // it.
    EXPECT_EQ(receiving.countLogged("Execute sleep phase"), 1u);
    EXPECT_FALSE(receiving.logged("Execute suicide phase"));
}

TEST(Exchange, KilledReceiverIsGoneForSendersAndReplacedAtOnce) {
    const std::string channel = uniqueChannel("killed");
    {
        Host receiving = receiver(channel, "final");
        ASSERT_TRUE(receiving.waitUntilReceiving());
        // SIGKILL leaves the process no chance to clean up. What it held must be given back by the
        // system, and its socket file can stay behind.
        receiving.process().kill(SIGKILL);
        ASSERT_TRUE(pellandra::test::killedBy(receiving.finish(), SIGKILL));
    }
    Host sending = sender(channel, 1, "Note", "anyone?");
    ASSERT_TRUE(exitedWith(sending.finish(), 1));
    EXPECT_TRUE(sending.logged("[" + channel + "] Message receiver does not exist"));

    Host replacement = receiver(channel, "final");
    ASSERT_TRUE(replacement.waitUntilReceiving());
    // The dead process must not keep the exist lock, and a socket file it left must not stop the
    // new bind.
    EXPECT_FALSE(replacement.logged("Wait for receiver get exist mutex lock"));
    EXPECT_FALSE(replacement.logged("Bind ipc state: Fail"));
    Host sleeping = sender(channel, 1, sleepInstruction, "bye");
    ASSERT_TRUE(exitedWith(sleeping.finish(), 0));
    ASSERT_TRUE(exitedWith(replacement.finish(), 0));
}

// Stamps an envelope in this process with the host helpers.
std::string stampedEnvelope(const std::string &channel, const std::string &instruction,
                            const std::string &message) {
    // Called for its effect: this process must have the secret that the hosts share before it
    // computes a digest, or the receiver would refuse the envelope.
    pellandra::test::SharedSecret::instance();
    char timeValue[32] = {};
    EXPECT_GT(PellandraMessage_GetTimeValue(timeValue, sizeof timeValue), 0u);
    std::string from = "nanocat", to = channel, instructionText = instruction,
                messageText = message, empty;
    char hash[PELLANDRA_HASH_VALUE_LENGTH + 1] = {};
    // The whole time value goes into the first piece and the others are empty, since only the
    // joined text enters the digest. The still empty hash buffer can stand as HashValue and take
    // the result as well, because that field is not part of the digest.
    PellandraMessage record{from.data(),        to.data(),    instructionText.data(),
                            messageText.data(), timeValue,    empty.data(),
                            empty.data(),       empty.data(), hash};
    EXPECT_EQ(PellandraMessage_ComputeHashValue(&record, hash, sizeof hash), 1);
    // Written by hand in the builder's layout and without escaping, so the arguments must hold no
    // quotes or backslashes.
    return "{\"From\":\"nanocat\", \"To\":\"" + channel + "\", \"Instruction\":\"" + instruction +
           "\", \"Message\":\"" + message + "\", \"TimeValue\":\"" + timeValue +
           "\", \"HashValue\":\"" + hash + "\"}";
}

TEST(Exchange, AcceptsAnEnvelopeFromTheNanomsgCommandLineClient) {
    // The other transport client is Debian's nanocat, a program of POSIX.
    if (PELLANDRA_EXECUTABLE_SUFFIX[0] != '\0' || !std::filesystem::exists("/usr/bin/nanocat")) {
        GTEST_SKIP() << "nanocat (nanomsg-utils) is not installed";
    }
    const std::string channel = uniqueChannel("nanocat");
    Host receiving = receiver(channel, "final");
    ASSERT_TRUE(receiving.waitUntilReceiving());
    // Stamped only when the receiver is waiting, because the time value ages while the client
    // sends the same envelope again and again.
    const std::string envelope = stampedEnvelope(channel, sleepInstruction, "from libnanomsg");
    // libnanomsg may drop a message still queued when it closes its socket,
    // so the client repeats it until the receiver has acted.
    ChildProcess client("/usr/bin/nanocat",
                        {"--push", "--connect", "ipc:///tmp/" + channel + ".ipc", "--data",
                         envelope, "--interval", "1"});
    ASSERT_TRUE(exitedWith(receiving.finish(30s), 0));
    // The client would go on repeating the envelope, so it has to be stopped.
    client.kill(SIGTERM);
    EXPECT_TRUE(receiving.logged("[" + channel + "] Receive nanomsg from: nanocat"));
    EXPECT_TRUE(receiving.logged("[" + channel + "] Receive message: from libnanomsg"));
    EXPECT_TRUE(receiving.logged("[" + channel + "] Execute sleep phase"));
}

TEST(Exchange, WireCarriesTheEnvelopeAndOneZeroByte) {
    const std::string channel = uniqueChannel("wire");
    // The holder plays the receiver as far as the locks go, existing and ready, while this test
    // binds the endpoint itself. The sender then delivers to a plain socket, where the bytes can
    // be seen as they arrive.
    Host holder({"hold", channel, "exist+ready"});
    ASSERT_TRUE(
        pellandra::test::eventually([&] { return holder.process().standardOutput() == "held\n"; }));

    const int socket = nn_socket(AF_SP, NN_PULL);
    ASSERT_GE(socket, 0);
    const std::string address = "ipc:///tmp/" + channel + ".ipc";
    ASSERT_GE(nn_bind(socket, address.c_str()), 0);
    // Ten seconds in milliseconds. Without it a sender that fails would leave nn_recv waiting for
    // good.
    int timeout = 10000;
    nn_setsockopt(socket, NN_SOL_SOCKET, NN_RCVTIMEO, &timeout, sizeof timeout);

    Host sending = sender(channel, 1, "Note", "on the wire");
    void *received = nullptr;
    // With NN_MSG the library allocates the buffer, which must go back through nn_freemsg. A
    // failure gives a negative length, so the length is checked before it is converted to a size.
    const int length = nn_recv(socket, &received, NN_MSG, 0);
    ASSERT_TRUE(exitedWith(sending.finish(), 0));
    ASSERT_GT(length, 0);
    // Built with the length, as a zero-terminated copy would lose the very byte this test is
    // about. The bytes are copied before the buffer is freed.
    const std::string bytes(static_cast<const char *>(received), static_cast<std::size_t>(length));
    nn_freemsg(received);
    nn_close(socket);

    const std::string prefix = "[PellandraIPC][Normal] [" + channel + "] nn_send Message: ";
    std::string envelope;
    for (const auto &line : sending.logLines()) {
        if (line.rfind(prefix, 0) == 0) {
            envelope = line.substr(prefix.size());
        }
    }
    ASSERT_FALSE(envelope.empty());
    // The logged envelope has no zero byte, so one is added. This catches a missing terminator as
    // well as anything sent after it.
    EXPECT_EQ(bytes, envelope + std::string(1, '\0'));
}

TEST(Exchange, SequentialSendsAreEachReceivedOnce) {
    const std::string channel = uniqueChannel("sequential");
    Host receiving = receiver(channel, "final");
    ASSERT_TRUE(receiving.waitUntilReceiving());
    constexpr int count = 2000;
    Host sending = sender(channel, count, "Note", "m");
    // One process sends the 2000 messages in turn and numbers them from m#0 to m#1999. The long
    // limit allows for slow machines.
    ASSERT_TRUE(exitedWith(sending.finish(300s), 0)) << sending.process().standardOutput();
    // The sleep goes out after the run has ended. It makes the receiver return, so its log is
    // complete when it is read.
    Host sleeping = sender(channel, 1, sleepInstruction, "end");
    ASSERT_TRUE(exitedWith(sleeping.finish(), 0));
    ASSERT_TRUE(exitedWith(receiving.finish(), 0));

    const auto messages = arrivedMessages(receiving, channel);
    // 2000 notes and the closing sleep make 2001. With each number also found exactly once below,
    // there is no room for a repeated or a stray message.
    EXPECT_EQ(messages.size(), static_cast<std::size_t>(count + 1));
    for (int index = 0; index < count; ++index) {
        EXPECT_EQ(messages.count("m#" + std::to_string(index)), 1u) << index;
    }
}

TEST(Exchange, ConcurrentSenderProcessesLoseNothing) {
    const std::string channel = uniqueChannel("concurrent");
    Host receiving = receiver(channel, "final");
    ASSERT_TRUE(receiving.waitUntilReceiving());
    constexpr int senders = 8;
    constexpr int each = 250;
    std::vector<std::unique_ptr<Host>> sending;
    // The processes are all started before the first is awaited, so their sends overlap and
    // compete for the sender lock. The tag goes into the message, p0#0 or p7#249; without it the
    // eight runs would send the same texts.
    for (int index = 0; index < senders; ++index) {
        sending.push_back(std::make_unique<Host>(std::vector<std::string>{
            "send", channel, std::to_string(each), "Note", "p", "--tag", std::to_string(index)}));
    }
    // Every sender must be done before the sleep goes out, or the receiver would return while
    // messages are still to come.
    for (auto &host : sending) {
        ASSERT_TRUE(exitedWith(host->finish(300s), 0)) << host->process().standardOutput();
    }
    Host sleeping = sender(channel, 1, sleepInstruction, "end");
    ASSERT_TRUE(exitedWith(sleeping.finish(), 0));
    ASSERT_TRUE(exitedWith(receiving.finish(), 0));

    const auto messages = arrivedMessages(receiving, channel);
    // 8 * 250 notes and the sleep: 2001. The order among processes is left open, so only the
    // presence of each message is checked.
    EXPECT_EQ(messages.size(), static_cast<std::size_t>(senders * each + 1));
    for (int process = 0; process < senders; ++process) {
        for (int index = 0; index < each; ++index) {
            EXPECT_EQ(messages.count("p" + std::to_string(process) + "#" + std::to_string(index)),
                      1u);
        }
    }
}

} // namespace
