// Receipts: the verdict of a receiver reaches the sender of the envelope it
// judged, and an envelope whose send returned 0 is never acted on. Receivers
// run in host programs, with logs of their own, or on threads of the test.
#include "Message/Envelope.h"
#include "PellandraIPC.h"
#include "PellandraIPC/Channel.h"
#include "PellandraIPC/ReceiptWait.h"
#include "PellandraIPC/Receipts.h"
#include "Tool/NamedLock.h"
#include "helpers/HostSteps.h"
#include "helpers/ReceiverProbe.h"
#include "support/CapturedLog.h"
#include "support/ClaimHost.h"
#include "support/LoggedHost.h"
#include "support/RawPush.h"
#include "support/StampedRecord.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#ifndef _WIN32
#include <unistd.h>
#endif
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using pellandra::AwaitedEnvelope;
using pellandra::ReceiptBoard;
using pellandra::Settlement;
using pellandra::Verdict;
using pellandra::test::CapturedLog;
using pellandra::test::claimHost;
using pellandra::test::eventually;
using pellandra::test::exitedWith;
using pellandra::test::LoggedHost;
using pellandra::test::RawPush;
using pellandra::test::receiverWaits;
using pellandra::test::soleSendLine;
using pellandra::test::splitLines;
using pellandra::test::StampedRecord;
using pellandra::test::TemporaryDirectory;
using pellandra::test::uniqueChannel;

namespace {

const std::string sleepInstruction = PELLANDRA_INSTRUCTION_SLEEP;
const std::string suicideInstruction = PELLANDRA_INSTRUCTION_SUICIDE;
// What ChildProcess::kill takes for an end without clean-up, on every system.
constexpr int killSignal = 9;
#ifndef _WIN32
// Only the ProcessStopped case sends these two signals, and that case is compiled out on Windows,
// so the zeros in the other branch just let the shared code compile there and reach no process.
constexpr int stopSignal = SIGSTOP;
constexpr int continueSignal = SIGCONT;
#else
constexpr int stopSignal = 0;
constexpr int continueSignal = 0;
#endif

// Sends as a host should: the result code, negated for a 0.
int send(const std::string &channel, const std::string &instruction, const std::string &message) {
    unsigned char took = 0;
    const int code = pellandra::test::stampAndSend(channel, instruction, message, took);
    // Folding the sign in lets one comparison check both the return value and the code: a send
    // that returned 1 with ACTED_ON gives PELLANDRA_RESULT_ACTED_ON, and one that returned 0 for
    // want of a receiver gives -PELLANDRA_RESULT_NO_RECEIVER.
    return took == 1 ? code : -code;
}

// A record stamped now (moved by `offsetSeconds`) and its envelope text.
struct Envelope {
    // Kept beside the text because a test that awaits the verdict itself also needs the stamp's
    // time value, not just the bytes it pushes.
    StampedRecord stamped;
    std::string text;
};

// Builds the text without sending it, so that a test can fingerprint it, register a wait for it
// and push it through a raw peer in the order it chooses. A negative offset gives a stamp in the
// past, a positive one a stamp in the future.
Envelope envelopeOf(const std::string &channel, const std::string &instruction,
                    const std::string &message, long long offsetSeconds = 0) {
    Envelope envelope;
    envelope.stamped.to = channel;
    envelope.stamped.instruction = instruction;
    envelope.stamped.message = message;
    // EXPECT and not ASSERT: a fatal assertion returns without a value and so does not compile in
    // a function that returns one. The test is marked failed and goes on.
    EXPECT_TRUE(envelope.stamped.stamp(offsetSeconds));
    const pellandra::OwnedText text = pellandra::buildEnvelope(&envelope.stamped.record);
    EXPECT_TRUE(text);
    // A std::string must not be built from a null pointer, so a failed build gives an empty text
    // here.
    envelope.text = text ? text.get() : "";
    return envelope;
}

// The zero byte has to be appended as a string of length one; appending the literal "\0" would add
// nothing, because a literal is read up to its first zero. Fingerprints are taken from the text
// before this byte is added, and the receipts are expected to match them.
std::string withTerminator(const std::string &text) {
    return text + std::string(1, '\0');
}

ReceiptBoard openBoard(const std::string &channel) {
    std::string reason;
    std::optional<ReceiptBoard> board = ReceiptBoard::open(channel.c_str(), reason);
    EXPECT_TRUE(board) << reason;
    return std::move(*board);
}

// Whether the lines tell that a receiver acted on the envelope of the
// message: its field line followed, among the lines of its channel, by the
// line of an instruction carried out.
bool actedOn(const std::vector<std::string> &lines, const std::string &channel,
             const std::string &message) {
    const std::string head = "[" + channel + "] ";
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (lines[index].find(head + "Receive message: " + message) == std::string::npos) {
            continue;
        }
        for (std::size_t next = index + 1; next < lines.size(); ++next) {
            if (lines[next].find(head) == std::string::npos) {
                continue;
            }
            if (lines[next].find(head + "Execute ") != std::string::npos) {
                return true;
            }
            // The next envelope or a drop closes this one. Without the break, the Execute line of
            // a later envelope would be credited to this message, for example that of "second" to
            // "queued". The outer loop then goes on, so a later envelope with the same message can
            // still match.
            if (lines[next].find(head + "Receive nanomsg from: ") != std::string::npos ||
                lines[next].find(head + "Envelope dropped") != std::string::npos) {
                break;
            }
        }
    }
    return false;
}

// A receiver on a thread of the test that calls the receiver once, and ends
// only when told to.
class ReceiverThread {
  public:
    explicit ReceiverThread(const std::string &channel)
        : thread_([this, channel] {
              // The call runs without the mutex held, since it may block for as long as no
              // instruction ends it.
              PellandraMessage_Receiver(channel.c_str(), nullptr);
              std::unique_lock lock(mutex_);
              // Read before the next call, which leaves a result of its own. The lock is held from
              // here until the wait below releases it, so whoever sees result_ set also finds
              // gone_ and goneResult_ filled in.
              result_ = PellandraMessage_GetLastResult();
              gone_ = PellandraMessage_WaitUntilReceiverGone(channel.c_str(), 100);
              goneResult_ = PellandraMessage_GetLastResult();
              changed_.notify_all();
              // Keeps the thread alive after its receiver call, because the claim on the channel
              // lasts beyond the call and the tests need to choose the moment at which it ends.
              // The predicate also covers an end() that came before this line.
              changed_.wait(lock, [this] { return mayEnd_; });
          }) {}
    // A thread still in its call (a test that failed before the call ended)
    // is left to end with the process rather than waited for.
    ~ReceiverThread() {
        bool returned = false;
        {
            // The lock is confined to this block because end() takes the same mutex, and a
            // std::mutex must not be locked twice by one thread.
            std::lock_guard lock(mutex_);
            returned = result_.has_value();
        }
        if (returned) {
            end();
        } else if (thread_.joinable()) {
            thread_.detach();
        }
    }

    // The receiver call's result, once it returned.
    int waitUntilReturned() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return result_.has_value(); });
        return *result_;
    }
    // What the thread's own wait for the channel's receiver to be gone gave.
    std::pair<int, int> ownWait() {
        // Waits first and locks again afterwards, as waitUntilReturned() gives up its lock on
        // return. The second lock is free to take because the thread releases the mutex while it
        // waits for mayEnd_.
        waitUntilReturned();
        std::lock_guard lock(mutex_);
        return {gone_, goneResult_};
    }
    // May be called more than once: after the first join the thread is no longer joinable, and the
    // destructor's call then does nothing new. If the receiver call has not returned yet, the join
    // waits for it.
    void end() {
        {
            std::lock_guard lock(mutex_);
            mayEnd_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Empty until the receiver call has returned, which is the condition that both
    // waitUntilReturned() and the destructor test.
    std::optional<int> result_;
    // The -1 stands for "not asked yet" and differs from the 0 and 1 that the wait gives.
    int gone_ = -1;
    int goneResult_ = -1;
    bool mayEnd_ = false;
    // Declared last on purpose: members are initialised in the order of declaration, and the
    // thread starts using the mutex, the condition and the results as soon as it is constructed.
    std::thread thread_;
};

// Receiver and sender each run in a host process of their own, so the verdict has to cross from
// one process to the other. Each case has a fresh channel and a fresh receiver.
TEST(Receipts, EachVerdictReachesTheSenderOfTheEnvelope) {
    struct Case {
        std::string name;
        std::vector<std::string> receiverOptions;
        std::string instruction;
        bool anotherSecret;
        int verdict;
        std::string senderLine; // of the sender's log; empty: none expected
        // Left empty for a receiver that cannot be ended by an instruction and is killed instead.
        std::string hostLine;   // of the receiver's output once it ended
    };
    const std::vector<Case> cases = {
        {"sleep",
         {},
         sleepInstruction,
         false,
         PELLANDRA_RESULT_ACTED_ON,
         "",
         "returned 1 result 30"},
        {"suicide with a final function",
         {"--final", "print"},
         suicideInstruction,
         false,
         PELLANDRA_RESULT_ACTED_ON,
         "",
         "final function called"},
        {"suicide in the exit mode",
         {"--final", "none"},
         suicideInstruction,
         false,
         PELLANDRA_RESULT_ACTED_ON,
         "",
         "at exit result 32"},
        {"another instruction",
         {},
         "PellandraInstruction_sleep",
         false,
         PELLANDRA_RESULT_RECEIVED_NOT_ACTED,
         "Receiver took the envelope and dropped it: another instruction",
         "returned 1 result 30"},
        {"another secret",
         {},
         sleepInstruction,
         true,
         PELLANDRA_RESULT_REFUSED_DIGEST,
         "Receiver refused the envelope: digest mismatch",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string channel = uniqueChannel("verdict");
        TemporaryDirectory secrets;
        LoggedHost::Options options;
        options.helper = "claim_host";
        // Only the receiver's environment names this file. The sender keeps the secret it would
        // have anyway, so the digest it makes does not match what the receiver computes.
        if (c.anotherSecret) {
            const auto secret = secrets.path() / "another-secret";
            pellandra::test::writePrivateTestFile(secret, std::string(64, 'a'));
            options.process.environment.emplace("PELLANDRA_SECRET_FILE", secret.string());
        }
        std::vector<std::string> arguments = {"receive", channel, "1"};
        arguments.insert(arguments.end(), c.receiverOptions.begin(), c.receiverOptions.end());
        LoggedHost receiving(arguments, options);
        // Both conditions are awaited before the send; an envelope sent too early would find no
        // receiver and bring back that code instead of a verdict.
        ASSERT_TRUE(receiving.waitUntilReceiving());
        ASSERT_TRUE(eventually([&] { return receiverWaits(channel); }));

        auto sending = claimHost({"send", channel, "1", c.instruction});
        // Result 1 is expected in every case, the refused one included: the envelope did reach a
        // receiver, and what became of it shows in the code alone.
        EXPECT_EQ(soleSendLine(*sending), "send 0 result 1 code " + std::to_string(c.verdict));
        if (!c.senderLine.empty()) {
            EXPECT_TRUE(sending->logged("[" + channel + "] " + c.senderLine));
        }
        // A dropped envelope leaves the receiver inside its call. This sleep instruction ends the
        // call, so that finish() below can see the host exit with 0.
        if (c.verdict == PELLANDRA_RESULT_RECEIVED_NOT_ACTED) {
            EXPECT_EQ(send(channel, sleepInstruction, "end"), PELLANDRA_RESULT_ACTED_ON);
        }
        // A receiver with another secret would refuse a sleep instruction from this process too,
        // so the host is killed and its exit status is not checked.
        if (c.hostLine.empty()) {
            receiving.process().kill(killSignal);
            receiving.finish();
            continue;
        }
        EXPECT_TRUE(exitedWith(receiving.finish(), 0)) << receiving.process().standardError();
        const auto lines = splitLines(receiving.process().standardOutput());
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.hostLine), lines.end())
            << receiving.process().standardOutput();
    }
}

TEST(Receipts, EnvelopesOfARawPeerAreJudgedAndAWaitingSenderGetsTheVerdict) {
    pellandra::test::SharedSecret::instance();
    struct Case {
        std::string name;
        long long offsetSeconds;
        // False pushes a text cut off in the middle of its JSON in place of a built envelope; the
        // offset then plays no part.
        bool readable;
        Verdict verdict;
    };
    // The stamps ten seconds off lie outside the accepted age on either side, and one from the
    // future is refused with the same verdict as an old one. None of the four envelopes ends the
    // receiver's call, so a single receiver with one call serves them all.
    const std::vector<Case> cases = {
        {"fresh, another instruction", 0, true, Verdict::ReceivedNotActed},
        {"stale", -10, true, Verdict::RefusedStale},
        {"from the future", 10, true, Verdict::RefusedStale},
        {"unreadable", 0, false, Verdict::RefusedUnreadable},
    };
    const std::string channel = uniqueChannel("raw-verdict");
    auto receiving = claimHost({"receive", channel, "1"});
    ASSERT_TRUE(receiving->waitUntilReceiving());
    ASSERT_TRUE(eventually([&] { return receiverWaits(channel); }));
    ReceiptBoard board = openBoard(channel);
    RawPush peer(channel);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = c.readable
                                     ? envelopeOf(channel, "Note", c.name, c.offsetSeconds).text
                                     : std::string("{\"From\":\"app\", \"To\":");
        const auto fingerprint = pellandra::fingerprintEnvelope(text);
        ASSERT_TRUE(fingerprint);
        // The ticket is taken before the push. The other way round, the receiver could judge the
        // envelope before anybody was registered as waiting for it.
        const std::uint32_t ticket = board.await(*fingerprint);
        ASSERT_TRUE(peer.push(withTerminator(text)));
        Settlement settlement;
        // The return of waitForChange() is not taken as an answer; the settlement is read again
        // each time, and only a kind other than Waiting ends the loop. The variable lives outside
        // the lambda so that the checks below see the last value read.
        ASSERT_TRUE(eventually([&] {
            board.waitForChange(ticket, 50);
            settlement = board.settlement(ticket);
            return settlement.kind != Settlement::Kind::Waiting;
        }));
        EXPECT_EQ(settlement.kind, Settlement::Kind::Judged);
        EXPECT_EQ(settlement.verdict, c.verdict);
        // The board's last receipt must agree with the ticket's settlement. As the envelopes go
        // out one at a time, it can only be the one just judged.
        const ReceiptBoard::LastReceipt last = board.lastReceipt();
        EXPECT_EQ(last.verdict, c.verdict);
        EXPECT_EQ(last.fingerprint, *fingerprint);
    }
    // Without a sender that waits, the receipt is written all the same.
    const Envelope unawaited = envelopeOf(channel, "Note", "nobody waits");
    // Taken before the push, so that the count can be seen to rise by exactly one; no other sender
    // uses this channel.
    const std::uint32_t judgedBefore = board.lastReceipt().judged;
    ASSERT_TRUE(peer.push(withTerminator(unawaited.text)));
    ASSERT_TRUE(eventually([&] { return board.lastReceipt().judged == judgedBefore + 1; }));
    // The right side is an optional, and an empty one compares unequal to a value, so a
    // fingerprint that could not be made fails the check as well.
    EXPECT_EQ(board.lastReceipt().fingerprint, pellandra::fingerprintEnvelope(unawaited.text));

    EXPECT_EQ(send(channel, sleepInstruction, "end"), PELLANDRA_RESULT_ACTED_ON);
    EXPECT_TRUE(exitedWith(receiving->finish(), 0));
}

TEST(Receipts, TwoIdenticalEnvelopesInARowEachGetAVerdictOfTheirOwn) {
    pellandra::test::SharedSecret::instance();
    const std::string channel = uniqueChannel("twins");
    auto receiving = claimHost({"receive", channel, "1"});
    ASSERT_TRUE(receiving->waitUntilReceiving());
    ASSERT_TRUE(eventually([&] { return receiverWaits(channel); }));
    ReceiptBoard board = openBoard(channel);
    // Identical bytes have identical fingerprints, so a matching receipt alone could be that of
    // the first twin. The rising count shows that the receiver judged both.
    const std::uint32_t judgedBefore = board.lastReceipt().judged;
    // One record sent twice within its freshness: the same bytes each time.
    StampedRecord twin;
    int sent = 0;
    // Both sends have to succeed on the same stamp. If the first goes through and the second is
    // already stale, sent stays at 1, and the next pass stamps the record anew and starts again
    // from 0.
    while (sent < 2) {
        twin.to = channel;
        twin.instruction = "Note";
        twin.message = "twin";
        ASSERT_TRUE(twin.stamp());
        sent = 0;
        for (int index = 0; index < 2; ++index) {
            if (PellandraMessage_SendMessage(&twin.record) != 1) {
                // Stale before the second send on a slow machine: both again.
                ASSERT_EQ(PellandraMessage_GetLastResult(), PELLANDRA_RESULT_ENVELOPE_STALE);
                break;
            }
            EXPECT_EQ(PellandraMessage_GetLastResult(), PELLANDRA_RESULT_RECEIVED_NOT_ACTED);
            ++sent;
        }
    }
    // At least two and not exactly two: a pass given up after its first send has added a judged
    // envelope of its own, which makes three with the pair that follows.
    EXPECT_GE(board.lastReceipt().judged, judgedBefore + 2);
    EXPECT_EQ(send(channel, sleepInstruction, "end"), PELLANDRA_RESULT_ACTED_ON);
    EXPECT_TRUE(exitedWith(receiving->finish(), 0));
}

// An envelope that waits in the socket of a receiver between two calls, when
// the claim ends, the process dies or the envelope goes stale before a call
// takes it: the send gives 0 "not received", and no receiver acts on it.
TEST(Receipts, AnEnvelopeThatCanNoLongerBeActedOnGivesNotReceivedAndIsNeverActedOn) {
    pellandra::test::SharedSecret::instance();
    CapturedLog log;
    // How the envelope in the socket loses its chance. ClaimEnds uses a thread of this process,
    // because the claim then ends while the process lives on; the others need a host process that
    // can be killed, stopped or left idle.
    enum class Ending { ClaimEnds, ProcessKilled, GoesStale, ProcessStopped };
    struct Case {
        std::string name;
        Ending ending;
        std::string senderLine;
    };
    const std::vector<Case> cases = {
        {"the claim ends", Ending::ClaimEnds,
         "Envelope not received: the receiver's claim ended before it took it"},
        {"the process is killed", Ending::ProcessKilled,
         "Envelope not received: the receiver's process ended before it took it"},
        {"it goes stale", Ending::GoesStale,
         "Envelope not received: it went stale before the receiver took it"},
#ifndef _WIN32
        // A receiver stopped by a debugger: its process lives, its claim
        // holds, and nothing takes the envelope until it has gone stale.
        {"the receiver is stopped", Ending::ProcessStopped,
         "Envelope not received: it went stale before the receiver took it"},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string channel = uniqueChannel("not-received");
        TemporaryDirectory files;
        const std::filesystem::path nextCall = files.path() / "next-call";
        std::unique_ptr<ReceiverThread> thread;
        std::unique_ptr<LoggedHost> host;
        if (c.ending == Ending::ClaimEnds) {
            thread = std::make_unique<ReceiverThread>(channel);
        } else {
            // The host makes two receiver calls and holds back the second until the file next-call
            // exists, which gives the test a gap between them of whatever length it needs.
            host = claimHost({"receive", channel, "2", "--wait-between", nextCall.string()});
            ASSERT_TRUE(host->waitUntilReceiving());
        }
        ASSERT_TRUE(eventually([&] { return receiverWaits(channel); }));
        // Ends the first call. The test then waits for the call's return, since a call still
        // running could take the queued envelope and act on it.
        ASSERT_EQ(send(channel, sleepInstruction, "first"), PELLANDRA_RESULT_ACTED_ON);
        if (thread) {
            ASSERT_EQ(thread->waitUntilReturned(), PELLANDRA_RESULT_RETURNED_ON_SLEEP);
        } else {
            ASSERT_TRUE(eventually([&] {
                return host->process().standardOutput().find("returned 1 result 30") !=
                       std::string::npos;
            }));
        }

        // Between two calls: the envelope waits in the claim's socket.
        const Envelope queued = envelopeOf(channel, sleepInstruction, "queued");
        // The wait is set up before the push, as a send would need it: the verdict or the end of
        // the receiver may follow at once. The time value is hexadecimal text, hence the base of
        // 16.
        std::optional<AwaitedEnvelope> awaited =
            AwaitedEnvelope::expect(channel.c_str(), queued.text.c_str(),
                                    std::strtoll(queued.stamped.timeValue.c_str(), nullptr, 16));
        ASSERT_TRUE(awaited);
        // At this point the claim still stands, so a receipt is to be expected although no
        // receiver call is running.
        ASSERT_EQ(awaited->lookAtReceiver(), AwaitedEnvelope::Expectation::Receipt);
        RawPush peer(channel);
        ASSERT_TRUE(peer.push(withTerminator(queued.text)));
        // GoesStale has no branch here: nothing is done to the receiver, and the wait below lasts
        // until the envelope is too old.
        if (c.ending == Ending::ClaimEnds) {
            thread->end();
        } else if (c.ending == Ending::ProcessKilled) {
            host->process().kill(killSignal);
            host->finish();
        } else if (c.ending == Ending::ProcessStopped) {
            host->process().kill(stopSignal);
        }
        // The code handed in says "delivered", and the wait must still answer "not received":
        // bytes lying in a socket do not count as an envelope taken.
        EXPECT_EQ(awaited->awaitVerdict(channel.c_str(), PELLANDRA_RESULT_DELIVERED),
                  PELLANDRA_RESULT_NOT_RECEIVED);
        const auto senderLines = log.lines();
        EXPECT_NE(std::find_if(senderLines.begin(), senderLines.end(),
                               [&](const std::string &line) {
                                   return line.find("[" + channel + "] " + c.senderLine) !=
                                          std::string::npos;
                               }),
                  senderLines.end());

        // The next receiver, or the next call, acts on a new envelope only.
        if (c.ending == Ending::ClaimEnds) {
            // The old object is destroyed only after the new one has been constructed. That does
            // no harm here, as end() has already joined the old thread and its claim is over.
            thread = std::make_unique<ReceiverThread>(channel);
        } else if (c.ending == Ending::ProcessKilled) {
            host = claimHost({"receive", channel, "1"});
            ASSERT_TRUE(host->waitUntilReceiving());
        } else {
            // A stopped process has to be continued before it can notice the file and make its
            // second call.
            if (c.ending == Ending::ProcessStopped) {
                host->process().kill(continueSignal);
            }
            pellandra::test::writeFile(nextCall, "");
        }
        ASSERT_TRUE(eventually([&] { return receiverWaits(channel); }));
        ASSERT_EQ(send(channel, sleepInstruction, "second"), PELLANDRA_RESULT_ACTED_ON);
        std::vector<std::string> receiverLines;
        if (thread) {
            EXPECT_EQ(thread->waitUntilReturned(), PELLANDRA_RESULT_RETURNED_ON_SLEEP);
            thread->end();
            receiverLines = log.lines();
        } else {
            EXPECT_TRUE(exitedWith(host->finish(), 0));
            receiverLines = host->rawLogLines();
        }
        // The check on "second" also shows that the log holds the receiver's lines at all; without
        // it, the check on "queued" would pass on an empty log.
        EXPECT_TRUE(actedOn(receiverLines, channel, "second"));
        EXPECT_FALSE(actedOn(receiverLines, channel, "queued"));
        log.takeLines();
    }
}

// A receiver killed while another process keeps its locks open leaves them
// abandoned, not free: the next send finds no receiver at once, instead of a
// receiver that exists and waits, whose endpoint nobody serves.
TEST(Receipts, AKilledReceiverIsNoReceiverForTheNextSend) {
    pellandra::test::SharedSecret::instance();
    const std::string channel = uniqueChannel("killed");
    const std::optional<pellandra::WideText> user = pellandra::getCurrentUserName();
    ASSERT_TRUE(user);
    // These handles stay open until the test ends. They are opened before the receiver starts,
    // under the names built from the user, the prefix and the channel, so the lock objects outlive
    // the killed process.
    std::vector<pellandra::platform::NamedMutex> keptOpen;
    for (const std::u16string_view prefix :
         {pellandra::existLockPrefix, pellandra::readyLockPrefix}) {
        const pellandra::WideText name = pellandra::buildLockName(prefix, channel.c_str());
        auto mutex = pellandra::platform::NamedMutex::createOrOpen(
            *user + u"_" + name.c_str(), pellandra::lockObjectFingerprint);
        ASSERT_TRUE(mutex);
        keptOpen.push_back(std::move(*mutex));
    }
    auto receiving = claimHost({"receive", channel, "1"});
    ASSERT_TRUE(receiving->waitUntilReceiving());
    ASSERT_TRUE(eventually([&] { return receiverWaits(channel); }));
    receiving->process().kill(killSignal);
    receiving->finish();
    // The minus sign says that the send returned 0. A receiver wrongly taken for alive would give
    // another code.
    EXPECT_EQ(send(channel, sleepInstruction, "after the kill"), -PELLANDRA_RESULT_NO_RECEIVER);
}

#ifndef _WIN32
// A full /dev/shm, or a lock folder that another user made first, denies the
// receipt board with a reason, as it denies the locks, and never ends the
// process on a fault: a receiver then writes no receipts and a sender has the
// transport's answer.
TEST(Receipts, AFullOrForeignStoreDeniesTheBoardWithAReason) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a mount namespace of its own and for other accounts";
    }
    struct Case {
        std::string label;
        // Steps handed to the probe as its arguments, in this order. The board step is added last
        // for every case, which is why the last line of the output is the one compared.
        std::vector<std::string> setUp;
        std::string opened;
    };
    // The number at the end is the account that the last case switches to, while the folder is
    // made by 65534; the board must name that owner in its reason.
    const std::string folder = "/dev/shm/pellandra-locks-64998";
    const std::vector<Case> cases = {
        {"room for it", {"private-store:"}, "board ok"},
        {"no space left on /dev/shm",
         {"private-store:size=256k", "take:warm", "fill-space:/dev/shm"},
         "board Unavailable: no space"},
        {"no inode left on /dev/shm",
         {"private-store:nr_inodes=64", "take:warm", "fill-inodes:/dev/shm"},
         "board Unavailable: no space"},
        {"the folder made first by another user",
         {"private-store:", "made-by:65534:" + folder + ":0777", "as-uid:64998"},
         "board Unavailable: " + folder + " is owned by uid 65534"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> steps = c.setUp;
        steps.emplace_back("board:demo");
        pellandra::test::ChildProcess probe(pellandra::test::helperPath("lock_store_probe"), steps);
        const std::optional<int> status = probe.wait();
        ASSERT_TRUE(status);
        // Exit status 3 is the probe's way of saying that it could not set up its namespace, so
        // the test is skipped and not failed.
        if (exitedWith(*status, 3)) {
            GTEST_SKIP() << "no mount namespace can be made here: " << probe.standardOutput();
        }
        ASSERT_TRUE(exitedWith(*status, 0)) << *status << probe.standardOutput();
        const std::vector<std::string> said = splitLines(probe.standardOutput());
        ASSERT_FALSE(said.empty());
        EXPECT_EQ(said.back(), c.opened) << probe.standardOutput();
    }
}
#endif

TEST(WaitUntilReceiverGone, TellsWhenNoReceiverHoldsTheChannel) {
    pellandra::test::SharedSecret::instance();
    enum class Receiver { None, ThreadEnds, ProcessExits, ProcessKilled, LivesOn };
    struct Case {
        std::string name;
        Receiver receiver;
        // The 60000 is a generous upper limit for receivers that do go away, while 200 is short
        // because that case has to run out in full. With 0 and no receiver the answer must come
        // without waiting.
        unsigned milliseconds;
        unsigned char gone;
        int result;
    };
    const std::vector<Case> cases = {
        {"no receiver", Receiver::None, 0, 1, PELLANDRA_RESULT_RECEIVER_GONE},
        {"a receiver thread that ends", Receiver::ThreadEnds, 60000, 1,
         PELLANDRA_RESULT_RECEIVER_GONE},
        {"a process that exits", Receiver::ProcessExits, 60000, 1, PELLANDRA_RESULT_RECEIVER_GONE},
        {"a process that is killed", Receiver::ProcessKilled, 60000, 1,
         PELLANDRA_RESULT_RECEIVER_GONE},
        {"a receiver that lives on", Receiver::LivesOn, 200, 0,
         PELLANDRA_RESULT_RECEIVER_STILL_THERE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string channel = uniqueChannel("gone");
        std::unique_ptr<ReceiverThread> thread;
        std::unique_ptr<LoggedHost> host;
        switch (c.receiver) {
        case Receiver::None:
            break;
        case Receiver::ThreadEnds:
            thread = std::make_unique<ReceiverThread>(channel);
            ASSERT_TRUE(eventually([&] { return receiverWaits(channel); }));
            ASSERT_EQ(send(channel, sleepInstruction, "end"), PELLANDRA_RESULT_ACTED_ON);
            // The claim outlives the call, and the thread's own wait cannot end it.
            EXPECT_EQ(thread->ownWait(),
                      std::make_pair(0, int(PELLANDRA_RESULT_RECEIVER_IS_CALLER)));
            thread->end();
            break;
        case Receiver::ProcessExits:
        case Receiver::ProcessKilled:
        case Receiver::LivesOn: {
            std::vector<std::string> arguments = {"receive", channel, "1"};
            // The suicide instruction ends a host that has no final function. With one that
            // prints, and with --hold, the host survives the instruction and keeps its claim.
            if (c.receiver == Receiver::ProcessExits) {
                arguments.insert(arguments.end(), {"--final", "none"});
            } else if (c.receiver == Receiver::LivesOn) {
                arguments.insert(arguments.end(), {"--final", "print", "--hold"});
            }
            host = claimHost(arguments);
            ASSERT_TRUE(host->waitUntilReceiving());
            ASSERT_TRUE(eventually([&] { return receiverWaits(channel); }));
            if (c.receiver == Receiver::ProcessKilled) {
                // The host is not waited for here, so the wait under test may begin while the
                // killed process is still going away.
                host->process().kill(killSignal);
            } else {
                ASSERT_EQ(send(channel, suicideInstruction, "end"), PELLANDRA_RESULT_ACTED_ON);
            }
            break;
        }
        }
        EXPECT_EQ(PellandraMessage_WaitUntilReceiverGone(channel.c_str(), c.milliseconds), c.gone);
        EXPECT_EQ(PellandraMessage_GetLastResult(), c.result);
        if (c.receiver == Receiver::ProcessExits) {
            EXPECT_TRUE(exitedWith(host->finish(), 0));
        }
    }
}

// The return value is 0 here just as for a receiver that is still there, so only the result code
// tells a refused name from a wait that ran out. It is read after each call, before the next one
// replaces it.
TEST(WaitUntilReceiverGone, RefusesAChannelNameThatNoReceiverCouldHave) {
    EXPECT_EQ(PellandraMessage_WaitUntilReceiverGone(nullptr, 0), 0);
    EXPECT_EQ(PellandraMessage_GetLastResult(), PELLANDRA_RESULT_CHANNEL_ABSENT);
    EXPECT_EQ(PellandraMessage_WaitUntilReceiverGone("a/b", 0), 0);
    EXPECT_EQ(PellandraMessage_GetLastResult(), PELLANDRA_RESULT_CHANNEL_HAS_SEPARATOR);
}

} // namespace
