// Sends that a receiver loses, or acts on behind its sender's back, counted
// from the receivers' own logs. Senders of the test process send sleeps, each
// with a text of its own, while receivers are killed, end their threads,
// pause between calls or serve four senders at once. At the end every send is
// looked up in the receivers' logs, where a receiver writes "Receive message:
// TEXT" for each valid envelope it took, before its verdict, and then either
// acts on it ("Execute sleep phase") or drops it because its sender gave up:
//   - a send that returned 1 was taken, exactly once, and its verdict is what
//     the receiver did with it;
//   - a send that returned 0 was never acted on.
// The counts of each loop go to the test's output; how many sends return 0 is
// the machine's business, not a target. Nothing is ordered by sleeps: each
// step waits for the event it needs, under watchdogs that only catch a hang.
#include "PellandraIPC.h"
#include "helpers/HostSteps.h"
#include "support/LoggedHost.h"
#include "support/StampedRecord.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using pellandra::test::eventually;
using pellandra::test::exitedWith;
using pellandra::test::killedBy;
using pellandra::test::LoggedHost;
using pellandra::test::uniqueChannel;
using pellandra::test::whileProgressing;

namespace {

const std::string sleepInstruction = PELLANDRA_INSTRUCTION_SLEEP;
const std::string suicideInstruction = PELLANDRA_INSTRUCTION_SUICIDE;

// One call of the send and how it ended.
struct SendRecord {
    std::string text;
    unsigned char returned = 0;
    int code = PELLANDRA_RESULT_SUCCESS;
};

// Threads of the test process that send sleeps to a channel, each call with a
// text of its own ("TAGtK#N"): a fixed number each, or until stopped.
class SendingThreads {
  public:
    SendingThreads(std::string channel, std::string tag, int threads, int sendsEach)
        : channel_(std::move(channel)), tag_(std::move(tag)), sendsEach_(sendsEach) {
        for (int lane = 0; lane < threads; ++lane) {
            lanes_.push_back(std::make_unique<Lane>());
        }
        for (int lane = 0; lane < threads; ++lane) {
            threads_.emplace_back(
                [this, lane] { send(*lanes_[static_cast<std::size_t>(lane)], lane); });
        }
    }
    ~SendingThreads() { stop(); }
    SendingThreads(const SendingThreads &) = delete;
    SendingThreads &operator=(const SendingThreads &) = delete;

    // Lets each thread end after its current send, and waits for them.
    void stop() {
        stopping_ = true;
        for (std::thread &thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    // How many sends returned so far: the progress that a watchdog watches.
    std::size_t finished() const {
        std::size_t total = 0;
        for (const auto &lane : lanes_) {
            const std::lock_guard lock(lane->mutex);
            total += lane->records.size();
        }
        return total;
    }

    bool allSent() const {
        return sendsEach_ > 0 && finished() == lanes_.size() * static_cast<std::size_t>(sendsEach_);
    }

    // Runs the action while a send is in flight, that is called and not yet
    // returned; no send returns meanwhile. The text of that send and the
    // number of sends returned before it, or nothing when no send was in
    // flight and the action did not run.
    struct InFlight {
        std::string text;
        std::size_t finishedBefore = 0;
    };
    std::optional<InFlight> whileASendIsInFlight(const std::function<void()> &action) {
        std::vector<std::unique_lock<std::mutex>> locks;
        for (const auto &lane : lanes_) {
            locks.emplace_back(lane->mutex);
        }
        std::size_t finishedBefore = 0;
        const Lane *inFlight = nullptr;
        for (const auto &lane : lanes_) {
            finishedBefore += lane->records.size();
            if (lane->inFlight) {
                inFlight = lane.get();
            }
        }
        if (inFlight == nullptr) {
            return std::nullopt;
        }
        action();
        return InFlight{inFlight->current, finishedBefore};
    }

    // Every send made, once the threads have ended.
    std::vector<SendRecord> records() const {
        std::vector<SendRecord> all;
        for (const auto &lane : lanes_) {
            const std::lock_guard lock(lane->mutex);
            all.insert(all.end(), lane->records.begin(), lane->records.end());
        }
        return all;
    }

  private:
    struct Lane {
        mutable std::mutex mutex;
        bool inFlight = false;
        std::string current;
        std::vector<SendRecord> records;
    };

    void send(Lane &lane, int number) {
        for (int index = 0; !stopping_ && (sendsEach_ == 0 || index < sendsEach_); ++index) {
            pellandra::test::StampedRecord stamped;
            stamped.to = channel_;
            stamped.instruction = sleepInstruction;
            stamped.message = tag_ + "t" + std::to_string(number) + "#" + std::to_string(index);
            if (!stamped.stamp()) {
                ADD_FAILURE() << "no HashValue: result " << PellandraMessage_GetLastResult();
                return;
            }
            {
                const std::lock_guard lock(lane.mutex);
                lane.inFlight = true;
                lane.current = stamped.message;
            }
            const unsigned char returned = PellandraMessage_SendMessage(&stamped.record);
            const int code = PellandraMessage_GetLastResult();
            {
                const std::lock_guard lock(lane.mutex);
                lane.inFlight = false;
                lane.records.push_back({stamped.message, returned, code});
            }
            if (code == PELLANDRA_RESULT_NO_RECEIVER) {
                // Such a send returns at once; the pause keeps the thread
                // from spinning while a receiver starts. It orders nothing.
                std::this_thread::sleep_for(1ms);
            }
        }
    }

    std::string channel_;
    std::string tag_;
    int sendsEach_;
    std::atomic<bool> stopping_{false};
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::vector<std::thread> threads_;
};

// A send from the test's own thread, stamped again when it went stale
// waiting for its turn, as a host does.
SendRecord sendOnce(const std::string &channel, const std::string &instruction,
                    const std::string &text) {
    SendRecord record{text};
    record.code = pellandra::test::stampAndSend(channel, instruction, text, record.returned);
    return record;
}

// A receiver host and whether the test killed it.
struct ReceiverHost {
    std::unique_ptr<LoggedHost> host;
    bool killed = false;
};

std::unique_ptr<LoggedHost> startHost(const std::string &helper,
                                      std::vector<std::string> arguments) {
    LoggedHost::Options options;
    options.helper = helper;
    return std::make_unique<LoggedHost>(std::move(arguments), options);
}

// How many envelopes a receiver took so far, valid or refused.
std::size_t envelopesTaken(const LoggedHost &host, const std::string &channel) {
    return host.countLogged("[" + channel + "] Receive message: ") +
           host.countLogged("[" + channel + "] Verify PellandraMessage fail");
}

// What a receiver did with an envelope it took, as its log tells.
enum class Outcome { None, Acted, Dropped, Refused };

const char *outcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::Acted:
        return "acted on";
    case Outcome::Dropped:
        return "dropped";
    case Outcome::Refused:
        return "refused";
    case Outcome::None:
        break;
    }
    return "taken, no verdict logged";
}

struct Take {
    std::size_t receiver = 0;
    Outcome outcome = Outcome::None;
    // The last envelope of a receiver that the test killed, with nothing
    // logged after its "Receive message" line.
    bool cutByKill = false;
};

// The envelopes that the receivers' logs show taken, by their texts. Lines
// that fit no envelope go to `strays`.
std::map<std::string, std::vector<Take>> readTakes(const std::vector<ReceiverHost> &receivers,
                                                   const std::string &channel,
                                                   std::vector<std::string> &strays) {
    const std::string receivePrefix = "[PellandraIPC][Normal] [" + channel + "] Receive message: ";
    const std::string refusedPrefix = "[PellandraIPC][Warning] [" + channel + "] Message: ";
    const std::string acted[] = {"[" + channel + "] Execute sleep phase",
                                 "[" + channel + "] Execute suicide phase"};
    const std::string dropped =
        "[" + channel + "] Envelope dropped: its sender gave up waiting for it";
    static const std::regex messageField(R"re("Message":"([^"]*)")re");

    std::map<std::string, std::vector<Take>> takes;
    for (std::size_t index = 0; index < receivers.size(); ++index) {
        // The envelope taken whose outcome is not logged yet: its text and
        // its place among the takes of that text.
        std::optional<std::pair<std::string, std::size_t>> open;
        const auto openTake = [&]() -> Take & { return takes[open->first][open->second]; };
        for (const std::string &line : receivers[index].host->logLines()) {
            std::smatch match;
            if (line.rfind(receivePrefix, 0) == 0) {
                if (open) {
                    strays.push_back("receiver " + std::to_string(index) +
                                     ": no verdict before the next envelope: " + line);
                }
                const std::string text = line.substr(receivePrefix.size());
                takes[text].push_back(Take{index});
                open.emplace(text, takes[text].size() - 1);
            } else if (line.rfind(refusedPrefix, 0) == 0 &&
                       std::regex_search(line, match, messageField)) {
                takes[match[1]].push_back(Take{index, Outcome::Refused});
            } else if (line.find(acted[0]) != std::string::npos ||
                       line.find(acted[1]) != std::string::npos ||
                       line.find(dropped) != std::string::npos) {
                if (!open) {
                    strays.push_back("receiver " + std::to_string(index) +
                                     ": an outcome without an envelope: " + line);
                    continue;
                }
                openTake().outcome =
                    line.find(dropped) != std::string::npos ? Outcome::Dropped : Outcome::Acted;
                open.reset();
            }
        }
        if (open) {
            openTake().cutByKill = receivers[index].killed;
        }
    }
    return takes;
}

// The lines of a receiver's log from the one that took the text on.
std::string excerpt(const ReceiverHost &receiver, const std::string &text) {
    const std::vector<std::string> lines = receiver.host->logLines();
    const std::string taken = "Receive message: " + text;
    const std::string refused = "\"Message\":\"" + text + "\"";
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const std::string &line = lines[index];
        const bool at = (line.size() >= taken.size() &&
                         line.compare(line.size() - taken.size(), taken.size(), taken) == 0) ||
                        line.find(refused) != std::string::npos;
        if (at) {
            std::string shown;
            for (std::size_t next = index; next < lines.size() && next < index + 4; ++next) {
                shown += "\n      " + lines[next];
            }
            return shown;
        }
    }
    return "\n      (not in this receiver's log)";
}

bool carriesVerdict(int code) {
    switch (code) {
    case PELLANDRA_RESULT_ACTED_ON:
    case PELLANDRA_RESULT_RECEIVED_NOT_ACTED:
    case PELLANDRA_RESULT_REFUSED_STALE:
    case PELLANDRA_RESULT_REFUSED_DIGEST:
    case PELLANDRA_RESULT_REFUSED_UNREADABLE:
        return true;
    default:
        return false;
    }
}

// Checks every send against the receivers' logs, and prints the counts.
//
// The rule for a receiver that the test killed: it
// gives its verdict on the receipt board before it logs that it acts, so a
// kill can fall between the two. A send may then have returned 1 with
// ACTED_ON while its "Execute sleep phase" line is missing; that is tolerated
// only for the last envelope of a killed receiver with nothing logged after
// its "Receive message" line, since a receiver that lived on would have logged
// its act or its drop before it took another envelope. A send that returned 0
// may end the same way: taken, then killed before the verdict.
void checkAgainstLogs(const std::string &loop, const std::vector<SendRecord> &sends,
                      const std::vector<ReceiverHost> &receivers, const std::string &channel,
                      std::chrono::steady_clock::duration took) {
    std::vector<std::string> strays;
    const std::map<std::string, std::vector<Take>> takes = readTakes(receivers, channel, strays);
    for (const std::string &stray : strays) {
        ADD_FAILURE() << loop << ": " << stray;
    }

    std::map<int, std::size_t> ones, zeros;
    std::size_t tolerated = 0, dropped = 0, refused = 0, takenZeros = 0;
    std::vector<std::string> lost, actedOnZero, noVerdict;
    std::map<std::string, bool> sent;
    const auto describe = [&](const SendRecord &send, const std::vector<Take> &list) {
        std::ostringstream text;
        text << "\n  " << send.text << ": returned " << int(send.returned) << " ("
             << PellandraMessage_GetResultText(send.code) << "), taken " << list.size() << " times";
        for (const Take &take : list) {
            text << "\n    receiver " << take.receiver
                 << (receivers[take.receiver].killed ? " (killed)" : "") << ": "
                 << outcomeName(take.outcome) << excerpt(receivers[take.receiver], send.text);
        }
        return text.str();
    };
    for (const SendRecord &send : sends) {
        sent[send.text] = true;
        (send.returned == 1 ? ones : zeros)[send.code]++;
        const auto found = takes.find(send.text);
        const std::vector<Take> none;
        const std::vector<Take> &list = found == takes.end() ? none : found->second;
        for (const Take &take : list) {
            dropped += take.outcome == Outcome::Dropped ? 1 : 0;
            refused += take.outcome == Outcome::Refused ? 1 : 0;
        }
        if (send.returned == 1) {
            if (list.size() != 1) {
                lost.push_back(describe(send, list));
                continue;
            }
            const Take &take = list.front();
            bool fits = false;
            switch (send.code) {
            case PELLANDRA_RESULT_ACTED_ON:
                fits = take.outcome == Outcome::Acted ||
                       (take.outcome == Outcome::None && take.cutByKill);
                tolerated += take.outcome == Outcome::None ? 1 : 0;
                break;
            case PELLANDRA_RESULT_REFUSED_STALE:
            case PELLANDRA_RESULT_REFUSED_DIGEST:
            case PELLANDRA_RESULT_REFUSED_UNREADABLE:
                fits = take.outcome == Outcome::Refused;
                break;
            default:
                // Every receiver here writes receipts and only sleeps are
                // sent: a 1 without the verdict of acting or refusing does
                // not tell what the receiver did.
                break;
            }
            if (!fits) {
                noVerdict.push_back(describe(send, list));
            }
            continue;
        }
        takenZeros += list.empty() ? 0 : 1;
        const bool acted = std::any_of(list.begin(), list.end(), [](const Take &take) {
            return take.outcome == Outcome::Acted;
        });
        const bool unsettled = std::any_of(list.begin(), list.end(), [](const Take &take) {
            return take.outcome == Outcome::None && !take.cutByKill;
        });
        if (acted || unsettled || list.size() > 1) {
            actedOnZero.push_back(describe(send, list));
        }
    }
    for (const auto &[text, list] : takes) {
        if (!sent.count(text)) {
            ADD_FAILURE() << loop << ": the receivers took " << list.size()
                          << " envelopes that no send of the test made: " << text;
        }
    }

    const auto report = [](const std::vector<std::string> &cases) {
        std::string text;
        for (std::size_t index = 0; index < cases.size() && index < 10; ++index) {
            text += cases[index];
        }
        return text;
    };
    EXPECT_TRUE(lost.empty()) << loop << ": " << lost.size()
                              << " sends returned 1 without being taken once" << report(lost);
    EXPECT_TRUE(noVerdict.empty())
        << loop << ": " << noVerdict.size()
        << " sends returned 1 with a result that is not what the receiver did" << report(noVerdict);
    EXPECT_TRUE(actedOnZero.empty())
        << loop << ": " << actedOnZero.size()
        << " sends returned 0 and were acted on (or taken and left without a verdict)"
        << report(actedOnZero);

    std::printf("[ loss loop ] %s: %zu sends in %.1f s\n", loop.c_str(), sends.size(),
                std::chrono::duration<double>(took).count());
    for (const auto &[counts, returned] : {std::pair{&ones, 1}, std::pair{&zeros, 0}}) {
        for (const auto &[code, count] : *counts) {
            std::printf("[ loss loop ]   returned %d: %6zu  %s\n", returned, count,
                        PellandraMessage_GetResultText(code));
        }
    }
    std::printf("[ loss loop ]   0s taken by a receiver: %zu (dropped %zu, refused %zu in all); "
                "acted on with the act cut by a kill: %zu\n",
                takenZeros, dropped, refused, tolerated);
    std::fflush(stdout);
}

// A receiver killed and started again 20 times under a sender that does not
// stop: every kill comes while a send is in flight, after the receiver took
// at least one envelope since it started, and the next receiver is receiving
// before the next kill is prepared.
TEST(ReceiptLoss, AReceiverKilledAndRestartedUnderASenderLosesNoOneAndActsOnNoZero) {
    pellandra::test::SharedSecret::instance();
    const auto began = std::chrono::steady_clock::now();
    const std::string channel = uniqueChannel("loss-killed");
    constexpr int kills = 20;
    std::vector<ReceiverHost> receivers;
    const auto startReceiver = [&] {
        receivers.push_back({startHost("exchange_host", {"receive-loop", channel})});
        return receivers.back().host->waitUntilReceiving();
    };
    ASSERT_TRUE(startReceiver());
    SendingThreads senders(channel, "killed", 1, 0);
    std::vector<std::string> inFlightAtKill;
    for (int kill = 1; kill <= kills; ++kill) {
        LoggedHost &host = *receivers.back().host;
        ASSERT_TRUE(whileProgressing([&] { return envelopesTaken(host, channel) >= 1; },
                                     [&] { return senders.finished(); }))
            << "receiver " << receivers.size() - 1 << " took nothing";
        std::optional<SendingThreads::InFlight> inFlight;
        ASSERT_TRUE(eventually([&] {
            inFlight = senders.whileASendIsInFlight([&] { host.process().kill(SIGKILL); });
            return inFlight.has_value();
        })) << "no send in flight for kill "
            << kill;
        receivers.back().killed = true;
        inFlightAtKill.push_back(inFlight->text);
        EXPECT_TRUE(killedBy(host.finish(), SIGKILL));
        // The send in flight returns: the receiver's death ends its wait.
        ASSERT_TRUE(eventually([&] { return senders.finished() > inFlight->finishedBefore; }))
            << "the send " << inFlight->text << " hangs after kill " << kill;
        ASSERT_TRUE(startReceiver()) << "after kill " << kill;
    }
    ASSERT_TRUE(
        whileProgressing([&] { return envelopesTaken(*receivers.back().host, channel) >= 1; },
                         [&] { return senders.finished(); }));
    senders.stop();
    std::vector<SendRecord> sends = senders.records();
    sends.push_back(sendOnce(channel, suicideInstruction, "killed#stop"));
    EXPECT_EQ(sends.back().code, PELLANDRA_RESULT_ACTED_ON);
    EXPECT_TRUE(exitedWith(receivers.back().host->finish(), 0));

    std::map<int, std::size_t> atKill;
    for (const std::string &text : inFlightAtKill) {
        const auto send = std::find_if(sends.begin(), sends.end(), [&](const SendRecord &record) {
            return record.text == text;
        });
        ASSERT_NE(send, sends.end());
        atKill[send->code]++;
    }
    checkAgainstLogs("killed receivers", sends, receivers, channel,
                     std::chrono::steady_clock::now() - began);
    for (const auto &[code, count] : atKill) {
        std::printf("[ loss loop ]   in flight at a kill: %zu %s\n", count,
                    PellandraMessage_GetResultText(code));
    }
}

// The loops whose receiver runs on while senders send: receiver threads that
// end on each sleep, a host that pauses between calls, and four senders at
// once.
struct LoopCase {
    std::string name;
    std::string helper;
    std::vector<std::string> arguments; // "CHANNEL" stands for the channel
    int senderThreads;
    int sendsEach;     // 0: until the receiver has logged `until` `untilCount` times
    std::string until; // a text of the receiver's log
    std::size_t untilCount;
    enum class End { Suicide, Kill, ExitsItself } end;
};

// A case shows as its name in the test's output.
void PrintTo(const LoopCase &loop, std::ostream *out) {
    *out << loop.name;
}

class ReceiptLossLoop : public testing::TestWithParam<LoopCase> {};

TEST_P(ReceiptLossLoop, EverySendThatReturnedOneWasTakenAndNoneThatReturnedZeroWasActedOn) {
    const LoopCase &c = GetParam();
    pellandra::test::SharedSecret::instance();
    const auto began = std::chrono::steady_clock::now();
    const std::string channel = uniqueChannel("loss-" + c.name);
    std::vector<std::string> arguments = c.arguments;
    std::replace(arguments.begin(), arguments.end(), std::string("CHANNEL"), channel);
    std::vector<ReceiverHost> receivers;
    receivers.push_back({startHost(c.helper, arguments)});
    LoggedHost &host = *receivers.back().host;
    ASSERT_TRUE(host.waitUntilReceiving());

    SendingThreads senders(channel, c.name, c.senderThreads, c.sendsEach);
    const auto sentOrSeen = [&] {
        return c.sendsEach > 0 ? senders.allSent() : host.countLogged(c.until) >= c.untilCount;
    };
    ASSERT_TRUE(whileProgressing(sentOrSeen, [&] { return senders.finished(); }))
        << "sends stopped moving after " << senders.finished();
    senders.stop();
    std::vector<SendRecord> sends = senders.records();

    switch (c.end) {
    case LoopCase::End::Suicide:
        sends.push_back(sendOnce(channel, suicideInstruction, c.name + "#stop"));
        EXPECT_EQ(sends.back().code, PELLANDRA_RESULT_ACTED_ON);
        EXPECT_TRUE(exitedWith(host.finish(), 0));
        break;
    case LoopCase::End::Kill: {
        // Killed once it has logged its act on every sleep it gave that
        // verdict on, so that the kill cuts nothing.
        const auto actedOn = static_cast<std::size_t>(
            std::count_if(sends.begin(), sends.end(), [](const SendRecord &send) {
                return send.code == PELLANDRA_RESULT_ACTED_ON;
            }));
        EXPECT_TRUE(eventually([&] {
            return host.countLogged("[" + channel + "] Execute sleep phase") >= actedOn;
        })) << "fewer acts logged than ACTED_ON verdicts given";
        host.process().kill(SIGKILL);
        receivers.back().killed = true;
        host.finish();
        break;
    }
    case LoopCase::End::ExitsItself:
        EXPECT_TRUE(exitedWith(host.finish(), 0));
        break;
    }
    checkAgainstLogs(c.name, sends, receivers, channel, std::chrono::steady_clock::now() - began);
}

// clang-format off
const LoopCase loopCases[] = {
    // Each thread calls the receiver once and ends on the sleep, while the
    // next one waits for the channel; the 1001st claim means that 1000
    // threads have ended.
    {"thread-ends", "handover_host", {"receive", "CHANNEL", "2"}, 2, 0,
     "Enable receiver get exist mutex lock", 1001, LoopCase::End::Kill},
    // The same thread calls again 3 s after each sleep: its endpoint stays
    // bound meanwhile and keeps what arrives for the next call. Its ready
    // lock goes back with the sleep, so a send during a pause mostly finds
    // the receiver not ready; one that got in just before keeps its envelope
    // waiting in the endpoint, which the next call must not act on.
    {"pauses", "claim_host", {"receive", "CHANNEL", "4", "--pause-between", "3000"}, 2, 0,
     "Execute sleep phase", 4, LoopCase::End::ExitsItself},
    // One receiver that calls again after each sleep, four senders.
    {"four-senders", "exchange_host", {"receive-loop", "CHANNEL"}, 4, 1000, "", 0,
     LoopCase::End::Suicide},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(ReceiptLoss, ReceiptLossLoop, testing::ValuesIn(loopCases),
                         [](const testing::TestParamInfo<LoopCase> &info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
