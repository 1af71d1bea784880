// A receiver's claim on its channel, tried as a looping, threaded or unlucky
// host would, on every system (a forking host and an endpoint path that a
// file takes: claim_posix_test): nothing that a send accepted is
// lost between two calls, no close hangs, and a claim that ends or never comes about leaves the
// channel free at once. Every process logs, and the logs are read back.
#include "Message/Envelope.h"
#include "PellandraIPC.h"
#include "support/ClaimHost.h"
#include "support/LoggedHost.h"
#include "support/StampedRecord.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <nng/compat/nanomsg/nn.h>
#include <nng/compat/nanomsg/pipeline.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using pellandra::test::claimHost;
using pellandra::test::eventually;
using pellandra::test::exitedWith;
using pellandra::test::LoggedHost;
using pellandra::test::soleSendLine;
using pellandra::test::splitLines;
using pellandra::test::uniqueChannel;
using pellandra::test::whileProgressing;

namespace {

const std::string sleepInstruction = PELLANDRA_INSTRUCTION_SLEEP;
// The tests below see this instruction end a receiver in one of two ways: through its final
// function, after which the call or its thread ends, or, under `--final none`, through an exit of
// the whole process.
const std::string suicideInstruction = PELLANDRA_INSTRUCTION_SUICIDE;

// Asking `rfind` for position 0 matches only at the start of a line, so a prefix that turns up
// later in a line is not counted.
std::size_t countLinesStartingWith(const std::string &output, const std::string &prefix) {
    const auto lines = splitLines(output);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(),
                      [&](const std::string &line) { return line.rfind(prefix, 0) == 0; }));
}

// The Message texts that a sender's "send K result 1" lines delivered.
std::set<std::string> deliveredMessages(LoggedHost &sender, const std::string &tag) {
    // The tag has to be the one that the sender was given with `--tag`, because the texts built
    // here are compared with those in the receiver's log. With tag "s2", the line "send 7 result 1
    // code 19" becomes "s2#7".
    std::set<std::string> delivered;
    for (const std::string &line : splitLines(sender.process().standardOutput())) {
        unsigned index = 0;
        int result = 0;
        // Both numbers must parse and the result must be 1: "send 3 result 0 code 14" parses too,
        // but counts as not delivered.
        if (std::sscanf(line.c_str(), "send %u result %d", &index, &result) == 2 && result == 1) {
            delivered.insert(tag + "#" + std::to_string(index));
        }
    }
    return delivered;
}

// The Message texts that a receiver acted on, from its log.
std::multiset<std::string> receivedMessages(const LoggedHost &receiver) {
    // A multiset keeps repeats, so a message acted on twice shows up as a larger size; a set would
    // hide it.
    std::multiset<std::string> received;
    const std::string marker = "] Receive message: ";
    for (const std::string &line : receiver.logLines()) {
        const auto at = line.find(marker);
        if (at != std::string::npos) {
            received.insert(line.substr(at + marker.size()));
        }
    }
    return received;
}

// Serves as the measure of progress for `whileProgressing`: a host that still works prints further
// lines, so this number grows.
std::size_t outputSize(LoggedHost &host) {
    return host.process().standardOutput().size();
}

// Four senders deliver at the same time while one receiver returns from and re-enters its call
// after each sleep. What the senders report as delivered is then compared with what the receiver
// logged, so a loss between two calls shows as a difference.
TEST(Claim, LoopingReceiverActsOnEverySleepThatFourSendersDelivered) {
    const std::string channel = uniqueChannel("claim-loop");
    // Four senders make at most 400 sends, so 100000 calls cannot run out while they are still
    // sending.
    auto receiving = claimHost({"receive", channel, "100000"});
    ASSERT_TRUE(receiving->waitUntilReceiving());

    std::vector<std::unique_ptr<LoggedHost>> senders;
    for (int sender = 0; sender < 4; ++sender) {
        // Send indexes start at 0 in each sender, so only the tags s0 to s3 keep equal indexes of
        // different senders apart in the sets below.
        senders.push_back(claimHost(
            {"send", channel, "100", sleepInstruction, "--tag", "s" + std::to_string(sender)}));
    }
    // The receiver's output is part of the sum because the second wait uses this measure too, when
    // the senders have ended and only the receiver can still print.
    const auto sendersOutput = [&] {
        std::size_t size = outputSize(*receiving);
        for (const auto &sender : senders) {
            size += outputSize(*sender);
        }
        return size;
    };
    // All senders must have ended before their output is read; otherwise a later delivery would be
    // missing from the expected set.
    ASSERT_TRUE(whileProgressing(
        [&] {
            return std::none_of(senders.begin(), senders.end(),
                                [](const auto &sender) { return sender->process().running(); });
        },
        sendersOutput));

    std::set<std::string> delivered;
    for (int sender = 0; sender < 4; ++sender) {
        const auto ofSender = deliveredMessages(*senders[static_cast<std::size_t>(sender)],
                                                "s" + std::to_string(sender));
        delivered.insert(ofSender.begin(), ofSender.end());
    }
    // Each delivered sleep instruction makes one call return.
    ASSERT_TRUE(whileProgressing(
        [&] {
            // Comparing with >= ends the wait even if there are more returns than deliveries; the
            // exact number is checked after the kill.
            return countLinesStartingWith(receiving->process().standardOutput(), "returned ") >=
                   delivered.size();
        },
        sendersOutput));
    // The receiver still has calls left and would go on waiting, so it is ended from here before
    // its log is compared.
    receiving->process().kill(SIGKILL);

    const std::multiset<std::string> received = receivedMessages(*receiving);
    // Equal sets rule out lost and unexpected messages but not repeats. If s1#4 were acted on
    // twice, the sets would still match and only the size check that follows would fail, by one.
    EXPECT_EQ(std::set<std::string>(received.begin(), received.end()), delivered);
    EXPECT_EQ(received.size(), delivered.size()) << "an envelope was acted on twice";
    EXPECT_EQ(countLinesStartingWith(receiving->process().standardOutput(), "returned "),
              delivered.size());
    // A stale envelope would be a lost one: hosts stamp again instead.
    EXPECT_EQ(receiving->countLogged("Replay attack"), 0u);
    EXPECT_EQ(receiving->countLogged("Verify PellandraMessage fail"), 0u);
    // Nearly every send gets through; a few may find the receiver between calls for 2.5 s.
    EXPECT_GE(delivered.size(), 300u);
}

// Nothing kills the receiver here: it has to get through its 1000 calls and exit with 0 by itself,
// so one call that never returns is enough to fail the test.
TEST(Claim, AThousandSleepsToALoopingReceiverNeverHangItsClose) {
    const std::string channel = uniqueChannel("claim-thousand");
    auto receiving = claimHost({"receive", channel, "1000"});
    ASSERT_TRUE(receiving->waitUntilReceiving());
    auto sending = claimHost({"send", channel, "1000", sleepInstruction, "--tag", "t"});

    // The wait is tied to growing output instead of a total time, so a slow machine may take long
    // as long as either process still prints.
    ASSERT_TRUE(whileProgressing([&] { return !receiving->process().running(); },
                                 [&] { return outputSize(*receiving) + outputSize(*sending); }))
        << "the receiver made no progress for a minute";
    EXPECT_TRUE(exitedWith(receiving->finish(), 0));
    ASSERT_TRUE(exitedWith(sending->finish(), 0)) << sending->process().standardOutput();
    EXPECT_EQ(countLinesStartingWith(receiving->process().standardOutput(), "returned "), 1000u);
}

TEST(Claim, ReceiverThreadsThatEndWhileSendersConnectAllFinish) {
    // The name goes into the channel, which gives each case its own, so the senders of one case
    // cannot reach the receiver of the next.
    struct Case {
        std::string name;
        std::string instruction;
        int result; // of each receiver call
    };
    const std::vector<Case> cases = {
        {"sleep", sleepInstruction, PELLANDRA_RESULT_RETURNED_ON_SLEEP},
        {"suicide", suicideInstruction, PELLANDRA_RESULT_FINAL_FUNCTION_RAN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string channel = uniqueChannel("claim-threads-" + c.name);
        constexpr int rounds = 60;
        auto receiving = claimHost({"receive", channel, std::to_string(rounds), "--thread"});
        ASSERT_TRUE(receiving->waitUntilReceiving());
        std::vector<std::unique_ptr<LoggedHost>> senders;
        for (int sender = 0; sender < 2; ++sender) {
            // Each sender has far more sends than the 60 rounds can use, so connections keep
            // coming while receiver threads end. The senders are killed once the receiver is done.
            senders.push_back(claimHost({"send", channel, "100000", c.instruction}));
        }
        // Only the receiver's output counts as progress. The senders go on printing when the
        // receiver hangs, and adding their output would hide the hang.
        ASSERT_TRUE(whileProgressing([&] { return !receiving->process().running(); },
                                     [&] { return outputSize(*receiving); }))
            << "a receiver thread made no progress for a minute";
        EXPECT_TRUE(exitedWith(receiving->finish(), 0));
        const std::string returned = "result " + std::to_string(c.result);
        EXPECT_EQ(countLinesStartingWith(receiving->process().standardOutput(), "returned "),
                  static_cast<std::size_t>(rounds));
        // The count alone would accept calls that returned for another reason, so each "returned "
        // line is also checked for the result of this case.
        for (const std::string &line : splitLines(receiving->process().standardOutput())) {
            if (line.rfind("returned ", 0) == 0) {
                EXPECT_NE(line.find(returned), std::string::npos) << line;
            }
        }
        for (auto &sender : senders) {
            sender->process().kill(SIGKILL);
        }
    }
}

TEST(Claim, AThreadThatEndsReleasesTheExistLockSoSendersFindNoReceiverAtOnce) {
    // `finalMode` holds extra arguments for the receiving host, and `returned` the text its output
    // must contain once the instruction has been acted on.
    struct Case {
        std::string name;
        std::string instruction;
        std::vector<std::string> finalMode;
        std::string returned;
    };
    const std::vector<Case> cases = {
        {"sleep", sleepInstruction, {}, "returned 1 result 30"},
        {"final", suicideInstruction, {}, "returned 1 result 31"},
        // A final function that ends its thread (pthread_exit, ExitThread):
        // the host lives on, and the thread's end ends the claim.
        {"end-thread", suicideInstruction, {"--final", "end-thread"}, "returned 1 result -2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string channel = uniqueChannel("claim-ends-" + c.name);
        std::vector<std::string> arguments{"receive", channel, "1", "--thread", "--hold"};
        // An empty `finalMode` adds nothing, so the first two cases run with the host's default
        // final function.
        arguments.insert(arguments.end(), c.finalMode.begin(), c.finalMode.end());
        auto receiving = claimHost(arguments);
        ASSERT_TRUE(receiving->waitUntilReceiving());
        auto instructing = claimHost({"send", channel, "1", c.instruction});
        EXPECT_EQ(soleSendLine(*instructing), "send 0 result 1 code 19");
        // "holding" is the sign that the host has gone past its receiver thread. The late sender
        // starts only after it, since an earlier one could still find the claim in place.
        ASSERT_TRUE(eventually(
            [&] {
                return receiving->process().standardOutput().find("holding") != std::string::npos;
            },
            30s))
            << receiving->process().standardOutput() << receiving->process().standardError();
        EXPECT_NE(receiving->process().standardOutput().find(c.returned), std::string::npos)
            << receiving->process().standardOutput();

        // Code 14 with the "does not exist" line, and no "wait receiver ready" line, shows that
        // the sender gave up when it looked for a receiver and did not wait for one.
        auto late = claimHost({"send", channel, "1", sleepInstruction});
        EXPECT_EQ(soleSendLine(*late), "send 0 result 0 code 14");
        EXPECT_TRUE(late->logged("[" + channel + "] Message receiver does not exist"));
        EXPECT_FALSE(late->logged("SendMessage wait receiver ready"));
        // The host must still be alive here; otherwise the end of the process, not that of the
        // thread, could have freed the lock.
        EXPECT_TRUE(receiving->process().running());
        receiving->process().kill(SIGKILL);
    }
}

// An envelope that reaches the endpoint while no call receives (pushed here
// straight onto it, as a sender that found the receiver waiting an instant
// earlier would) waits in the claim's socket for the thread's next call.
TEST(Claim, AnEnvelopeThatArrivesBetweenTwoCallsIsReceivedByTheNextOne) {
    const std::string channel = uniqueChannel("claim-between");
    pellandra::test::TemporaryDirectory folder;
    // The receiver pauses between its two calls until this file exists, which lets the test decide
    // when the second call begins.
    const std::filesystem::path goOn = folder / "go-on";
    auto receiving = claimHost({"receive", channel, "2", "--wait-between", goOn.string()});
    ASSERT_TRUE(receiving->waitUntilReceiving());
    auto first = claimHost({"send", channel, "1", sleepInstruction});
    EXPECT_EQ(soleSendLine(*first), "send 0 result 1 code 19");
    // The first call must have returned before the envelope is pushed, or that call might still be
    // the one to receive it.
    ASSERT_TRUE(eventually([&] {
        return receiving->process().standardOutput().find("returned 1 result 30") !=
               std::string::npos;
    }));

    pellandra::test::StampedRecord between;
    between.to = channel;
    between.instruction = sleepInstruction;
    between.message = "between";
    ASSERT_TRUE(between.stamp());
    const pellandra::OwnedText envelope = pellandra::buildEnvelope(&between.record);
    const int socket = nn_socket(AF_SP, NN_PUSH);
    ASSERT_GE(socket, 0);
    ASSERT_GE(nn_connect(socket, ("ipc:///tmp/" + channel + ".ipc").c_str()), 0);
    // `nn_connect` returns before the connection is made. A push socket becomes writable once a
    // peer is connected, so this wait of up to 10 seconds also shows that the endpoint is still
    // served between the calls.
    nn_pollfd poll{socket, NN_POLLOUT, 0};
    ASSERT_EQ(nn_poll(&poll, 1, 10000), 1) << "the claim's socket takes no connection";
    // The terminating zero is sent along with the text, hence the + 1, and `nn_send` returns the
    // number of bytes it took.
    const std::size_t length = std::strlen(envelope.get()) + 1;
    ASSERT_EQ(nn_send(socket, envelope.get(), length, 0), static_cast<int>(length));
    nn_close(socket);

    // The file's existence is the signal, so it may be empty. Written any earlier, it would let
    // the second call start before the envelope is on its way.
    pellandra::test::writeFile(goOn, "");
    ASSERT_TRUE(exitedWith(receiving->finish(), 0));
    EXPECT_NE(receiving->process().standardOutput().find("returned 2 result 30"),
              std::string::npos);
    EXPECT_EQ(receiving->countLogged("Receive message: between"), 1u);
    // The second call wrote the lines of a first one.
    EXPECT_EQ(receiving->countLogged("[" + channel + "] Binding channel: " + channel), 2u);
    EXPECT_EQ(receiving->countLogged("[" + channel + "] Enable receiver get exist mutex lock"), 2u);
}

TEST(Claim, TheExitModeLeavesItsResultForTheExitHandlers) {
    const std::string channel = uniqueChannel("claim-exit-mode");
    auto receiving = claimHost({"receive", channel, "1", "--final", "none"});
    ASSERT_TRUE(receiving->waitUntilReceiving());
    auto ending = claimHost({"send", channel, "1", suicideInstruction});
    EXPECT_EQ(soleSendLine(*ending), "send 0 result 1 code 19");
    ASSERT_TRUE(exitedWith(receiving->finish(), 0));
    // The whole output is compared: there is no "returned" line, because the process exits inside
    // the call and only its exit handler still prints.
    EXPECT_EQ(receiving->process().standardOutput(),
              "at exit result " + std::to_string(PELLANDRA_RESULT_EXIT_MODE) + "\n");
    EXPECT_TRUE(receiving->logged("[" + channel + "] Exit mode"));
}

TEST(Claim, EnvelopesThatNoReceiverWouldTakeAreRefusedBeforeConnecting) {
    // `kind` tells `send-bad` which faulty message to make, `code` is the result it must print,
    // and `line` is the reason it must log.
    struct Case {
        std::string kind;
        int code;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"too-large", PELLANDRA_RESULT_ENVELOPE_TOO_LARGE,
         "Envelope refused: 4096 bytes or more do not fit a receiver"},
        {"stale", PELLANDRA_RESULT_ENVELOPE_STALE,
         "Envelope refused: its time value is not within 2 seconds before now"},
        {"absent", PELLANDRA_RESULT_TEXT_ABSENT,
         "Envelope cannot be built: a text of the message is absent"},
        {"long-time", PELLANDRA_RESULT_TIME_VALUE_TOO_LONG,
         "Envelope cannot be built: the joined TimeValue is longer than 511 characters"},
    };
    const std::string channel = uniqueChannel("claim-refused");
    // One receiver with a single call serves all four cases, so an envelope that slipped through
    // would show in its log at the end.
    auto receiving = claimHost({"receive", channel, "1"});
    ASSERT_TRUE(receiving->waitUntilReceiving());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        auto sending = claimHost({"send-bad", channel, c.kind});
        ASSERT_TRUE(exitedWith(sending->finish(), 0));
        EXPECT_EQ(sending->process().standardOutput(),
                  "result 0 code " + std::to_string(c.code) + "\n");
        EXPECT_TRUE(sending->logged("[" + channel + "] " + c.line));
        // The ready line shows that the sender had found a waiting receiver, so the refusal comes
        // from the envelope itself; the absent `nn_send` line shows that it was never sent.
        EXPECT_TRUE(sending->logged("SendMessage state ready"));
        EXPECT_FALSE(sending->logged("nn_send Message"));
    }
    // Nothing reached the receiver, which acts on the next valid message.
    auto sleeping = claimHost({"send", channel, "1", sleepInstruction});
    EXPECT_EQ(soleSendLine(*sleeping), "send 0 result 1 code 19");
    EXPECT_TRUE(exitedWith(receiving->finish(), 0));
    EXPECT_EQ(receiving->countLogged("Verify PellandraMessage fail"), 0u);
    // The one envelope received is the valid sleep; each refused one that got through would have
    // raised this count.
    EXPECT_EQ(receiving->countLogged("Receive nanomsg from:"), 1u);
}

} // namespace
