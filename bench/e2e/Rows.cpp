/*
 * Runs one benchmark row as a group of real processes and turns what they leave behind into
 * figures. Each channel gets a receiver first, then its senders, which all wait for one shared
 * start time so that they overlap. The processes report through result files, read only after
 * waiting for the process that writes them, senders before receivers. When logging is on, the logs
 * are then searched for lost and duplicate messages, waits and retries. Rounds of the same row can
 * be merged afterwards, and the latency and processor figures are computed from a row on demand.
 */
#include "Rows.h"

#include "Figures.h"
#include "PellandraIPC.h"
#include "Protocol.h"
#include "support/HostFiles.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <unistd.h>
#include <utility>

namespace pellandra::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What a sender pays when it finds the receiver between two receives.
constexpr std::int64_t notReadyPauseNanoseconds = 10'000'000;
// The envelope must fit the sender's 512-byte log buffer: 84 fixed characters,
// at most 16 of TimeValue, 128 of HashValue, and From, To, Instruction, Message.
constexpr int envelopeLimit = 511;
constexpr int envelopeFixed = 84;
constexpr int timeValueRoom = 16;
constexpr int hashValueLength = PELLANDRA_HASH_VALUE_LENGTH;
// The time values of these years have 8 hexadecimal digits.
constexpr int currentTimeValueLength = 8;

// The largest Message that keeps the envelope within its limit.
int largestPayload(const std::string &channel) {
    // Reserves all 16 places for TimeValue although today's values fill 8, so the result also
    // holds for the longest one. With a 128-character HashValue, 511 - 84 - 16 - 128 leaves 283
    // bytes for From, To, Instruction and Message together.
    return envelopeLimit - envelopeFixed - timeValueRoom - hashValueLength -
           static_cast<int>(std::strlen(fromText) + channel.size() + std::strlen(plainInstruction));
}

} // namespace

// Nearest-rank percentile: the result is always one of the measured values, never an
// interpolation. The vector is taken by value because it is sorted here, while the caller's row
// must keep its order.
double percentileOf(std::vector<std::int64_t> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // For 4 values, 0.5 gives rank 2, the second smallest, and 0.99 gives ceil(3.96) = 4, the
    // largest. The clamp lifts rank 0, which a fraction of 0 would give, to 1 before the step to a
    // zero-based index.
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * values.size()));
    return static_cast<double>(values[std::clamp<std::size_t>(rank, 1, values.size()) - 1]);
}

double medianMicroseconds(const Row &row) {
    return percentileOf(row.latencies, 0.5) / 1000.0;
}
double p99Microseconds(const Row &row) {
    return percentileOf(row.latencies, 0.99) / 1000.0;
}

// Spreads the processor time of all sides over the accepted messages, not the attempted ones.
// Nothing is returned when none was accepted, which also avoids dividing by zero.
std::optional<double> cpuMicrosecondsPerMessage(const Row &row) {
    if (row.acceptedCount <= 0) {
        return std::nullopt;
    }
    return static_cast<double>(row.senderCpu + row.receiverCpu + row.daemonCpu) / 1000.0 /
           static_cast<double>(row.acceptedCount);
}

// Merges rounds by adding up their raw figures and joining their latencies, so that a percentile
// of the result is taken over every send and is not an average of percentiles. Fields not touched
// here, such as the peaks and thread counts, keep the defaults of Row.
Row pooled(const std::string &label, const std::vector<Row> &rounds) {
    Row all;
    all.label = label;
    for (const Row &round : rounds) {
        all.attempted += round.attempted;
        all.latencies.insert(all.latencies.end(), round.latencies.begin(), round.latencies.end());
        // Stays empty when no round has a count, so that "not measured" is not turned into zero.
        if (round.waited) {
            all.waited = all.waited.value_or(0) + *round.waited;
        }
        all.failed += round.failed;
        all.complete = all.complete && round.complete;
        all.acceptedCount += round.acceptedCount;
        all.deliveredCount += round.deliveredCount;
        all.judgedCount += round.judgedCount;
        all.elapsedNanoseconds += round.elapsedNanoseconds;
        all.stampingNanoseconds += round.stampingNanoseconds;
        all.senderCpu += round.senderCpu;
        all.receiverCpu += round.receiverCpu;
        all.daemonCpu += round.daemonCpu;
        all.sleepResends += round.sleepResends;
    }
    // Total messages over total time, which weights each round by its length: 1000 messages in 1 s
    // and 1000 in 3 s give 500 per second, not the mean of the two rates. One incomplete round
    // withholds the figure.
    if (all.complete && all.elapsedNanoseconds > 0) {
        all.messagesPerSecond = static_cast<double>(all.acceptedCount) * 1e9 /
                                static_cast<double>(all.elapsedNanoseconds);
    }
    return all;
}

// Uses the actual 8 digits of the time value where largestPayload reserves 16, and adds one byte
// to the text. A payload from largestPayload therefore gives 511 - 16 + 8 + 1 = 504.
int envelopeSize(const std::string &channel, int payload) {
    return envelopeFixed + currentTimeValueLength + hashValueLength +
           static_cast<int>(std::strlen(fromText) + channel.size() +
                            std::strlen(plainInstruction)) +
           payload + 1;
}

// The process id keeps concurrent benchmark processes apart, and the serial keeps the channels of
// this one apart: process 4242 with serial 7 gives "e2e-4242-7".
std::string Bench::newChannel() {
    return "e2e-" + std::to_string(getpid()) + "-" + std::to_string(++channelSerial_);
}

// A process that fails or comes too late does not end the run: the row is marked incomplete and
// the figures of the others are still gathered.
Row Bench::run(const PellandraRun &config) {
    Row row;
    row.label = config.label;
    struct Channel {
        std::string name;
        fs::path logDirectory;
        fs::path result;
        // Members are destroyed in reverse order of declaration, so this one has to stay above the
        // receiver.
        std::unique_ptr<EndpointFile> endpoint; // outlives the receiver
        std::unique_ptr<Peer> receiver;
        fs::path counter;
        long long cpuAtStart = 0; // the receiver's, once its start-up is behind it
    };
    std::vector<Channel> channels(static_cast<std::size_t>(config.channels));
    for (Channel &channel : channels) {
        channel.name = newChannel();
        channel.endpoint = std::make_unique<EndpointFile>(channel.name);
        channel.logDirectory =
            config.logging ? workspace_.newLogDirectory() : workspace_.quietDirectory();
        channel.result = workspace_.newFile("receiver");
        channel.receiver =
            std::make_unique<Peer>(std::vector<std::string>{"receive", "--channel", channel.name,
                                                            "--result", channel.result.string()},
                                   channel.logDirectory, workspace_.secret());
    }
    // The receiver binds once it holds the exist lock, so its socket file
    // says that it exists; it takes the ready lock right after.
    for (Channel &channel : channels) {
        if (!waitFor([&] { return channel.endpoint->exists(); }, 10s)) {
            row.complete = false;
        }
    }
    // A fixed allowance for the step from the socket file to the ready lock, which the loop above
    // cannot observe.
    sleepFor(50ms);

    struct Sender {
        fs::path logDirectory;
        fs::path result;
        std::unique_ptr<Peer> process;
    };
    std::vector<Sender> senders;
    const int processes = config.channels * config.sendersPerChannel;
    // An instant on the monotonic clock, 100 ms ahead plus 5 ms for each sender still to be
    // launched: 8 senders get 140 ms. It is chosen once, before the loop, so that all channels
    // start together.
    const std::int64_t startAt =
        monotonicNanoseconds() + (100 + 5 * static_cast<std::int64_t>(processes)) * 1'000'000;
    int payload = config.payload;
    for (Channel &channel : channels) {
        // A negative payload asks for the largest that fits. It is worked out per channel because
        // the name counts against the limit: one more digit in the serial leaves one byte less.
        if (config.payload < 0) {
            payload = largestPayload(channel.name);
        }
        // Holds a raw int because lastToFinish maps the file and decrements it in place. With 3
        // senders it goes 3, 2, 1, 0, and the one that reaches 0 sends the sleep instruction. The
        // stream closes with this block, so the value is written before any sender starts.
        if (config.sendersPerChannel > 1) {
            channel.counter = workspace_.newFile("counter");
            std::ofstream counter(channel.counter, std::ios::binary);
            const int value = config.sendersPerChannel;
            counter.write(reinterpret_cast<const char *>(&value), sizeof value);
        }
        for (int index = 0; index < config.sendersPerChannel; ++index) {
            Sender sender;
            sender.logDirectory =
                config.logging ? workspace_.newLogDirectory() : workspace_.quietDirectory();
            sender.result = workspace_.newFile("sender");
            std::vector<std::string> arguments{"send", "--channel", channel.name};
            const std::pair<const char *, std::string> options[] = {
                {"--count", std::to_string(config.messagesPerSender)},
                {"--payload", std::to_string(payload)},
                // Appended: GCC 12 at -O3 takes "s" + to_string(...) for an overlapping copy.
                {"--tag", std::string("s").append(std::to_string(index))},
                {"--start-at", std::to_string(startAt)},
                {"--result", sender.result.string()},
            };
            for (const auto &[option, value] : options) {
                arguments.insert(arguments.end(), {option, value});
            }
            if (config.sendersPerChannel > 1) {
                arguments.insert(arguments.end(), {"--sleep-counter", channel.counter.string()});
            } else {
                arguments.push_back("--sleep");
            }
            sender.process = std::make_unique<Peer>(arguments, sender.logDirectory,
                                                    workspace_.secret(), config.ignoreReceipts);
            senders.push_back(std::move(sender));
        }
    }
    if (config.payload < 0) {
        row.label += " (" + std::to_string(payload) + " B)";
    }
    // Before the senders' start time: the receivers wait in their receive call.
    for (Channel &channel : channels) {
        // Taken off the receiver's final figure below, so that start-up is not charged to the
        // messages.
        channel.cpuAtStart = processorNanoseconds(channel.receiver->pid()).value_or(0);
    }

    std::int64_t firstStart = INT64_MAX;
    long long accepted = 0;
    for (Sender &sender : senders) {
        sender.process->wait(180s);
        const RoleResult result = readResult(sender.result);
        row.attempted += config.messagesPerSender;
        // Without a result file nothing is known about this sender's messages, so all of them
        // count as failed.
        if (!result.present) {
            row.complete = false;
            row.failed += config.messagesPerSender;
            continue;
        }
        firstStart = std::min<std::int64_t>(firstStart, result.number("started"));
        accepted += result.number("accepted");
        // The first send is not a resend: 3 sends count as 2. The values -1 (not sent) and 0
        // (never got through) are both raised to 0.
        row.sleepResends += std::max<int>(static_cast<int>(result.number("sleep_sends")) - 1, 0);
        row.deliveredCount += result.number("delivered");
        row.judgedCount += result.number("judged");
        row.stampingNanoseconds += result.number("stamping");
        row.senderCpu += std::max<long long>(result.number("cpu_ns"), 0);
        // Includes messages that could not be stamped, since the sender skips those without
        // counting them as accepted.
        row.failed += config.messagesPerSender - static_cast<int>(result.number("accepted"));
        row.latencies.insert(row.latencies.end(), result.latencies.begin(), result.latencies.end());
        // Peaks and thread counts are the highest of any single process, not sums.
        row.senderPeakKb =
            std::max(row.senderPeakKb, static_cast<long>(result.number("peak_kb", -1)));
        row.senderThreads =
            std::max(row.senderThreads, static_cast<long>(result.number("threads", -1)));
    }
    row.acceptedCount = accepted;
    std::int64_t lastReturn = 0;
    for (Channel &channel : channels) {
        const std::optional<int> status = channel.receiver->wait(10s);
        const RoleResult result = readResult(channel.result);
        if (!status || !result.present) {
            row.complete = false;
            continue;
        }
        lastReturn = std::max<std::int64_t>(lastReturn, result.number("returned"));
        row.receiverPeakKb =
            std::max(row.receiverPeakKb, static_cast<long>(result.number("peak_kb", -1)));
        row.receiverThreads =
            std::max(row.receiverThreads, static_cast<long>(result.number("threads", -1)));
        row.receiverCpu += std::max<long long>(result.number("cpu_ns", 0) - channel.cpuAtStart, 0);
    }
    // The span runs from the earliest sender's start to the last receiver's return, so it includes
    // the sleep instruction that ends each channel. 2000 accepted messages in 0.5 s give 4000 per
    // second.
    if (row.complete && lastReturn > firstStart) {
        row.elapsedNanoseconds = lastReturn - firstStart;
        row.messagesPerSecond =
            static_cast<double>(accepted) * 1e9 / static_cast<double>(lastReturn - firstStart);
    }

    if (config.logging) {
        std::vector<fs::path> receiverLogs;
        for (const Channel &channel : channels) {
            receiverLogs.push_back(channel.logDirectory);
        }
        std::vector<fs::path> senderLogs;
        for (const Sender &sender : senders) {
            senderLogs.push_back(sender.logDirectory);
        }
        // Has to run before the timing check below, which tests whether row.waited is already set.
        countFromLogs(row, receiverLogs, senderLogs, config.messagesPerSender, accepted);
    }
    if (config.sendersPerChannel == 1) {
        // A send that found the receiver busy paid at least one 10 ms pause.
        const int slow = static_cast<int>(
            std::count_if(row.latencies.begin(), row.latencies.end(), [](std::int64_t latency) {
                return latency >= notReadyPauseNanoseconds;
            }));
        // The count from the logs takes precedence. Timing fills in when there were no logs, and
        // is otherwise kept beside it only where the two disagree.
        if (!row.waited) {
            row.waited = slow;
        } else if (*row.waited != slow) {
            row.waitedByTiming = slow;
        }
    }
    return row;
}

// Receipts from the receivers' "Receive message:" lines; waits and retries
// from the senders' lines, one group of lines per send.
void Bench::countFromLogs(Row &row, const std::vector<fs::path> &receiverLogs,
                          const std::vector<fs::path> &senderLogs, int plainSends,
                          long long accepted) {
    const std::string receivedMark = "Receive message: ";
    long long distinct = 0;
    for (const fs::path &directory : receiverLogs) {
        // One set per receiver, because sender tags start again at "s0" on each channel and the
        // same text on two channels is no duplicate. The payload must have room for tag and index:
        // cut to 4 bytes, "s0:10" would read like "s0:1".
        std::set<std::string> seen;
        for (const std::string &line : test::logLines(directory)) {
            const auto at = line.find(receivedMark);
            if (at == std::string::npos) {
                continue;
            }
            const std::string message = line.substr(at + receivedMark.size());
            if (message.empty()) {
                continue; // the sleep instruction
            }
            if (!seen.insert(message).second) {
                ++row.duplicates;
            }
        }
        distinct += static_cast<long long>(seen.size());
    }
    // 1000 accepted and 998 distinct give 2 lost. The figure goes below zero when messages arrived
    // whose sends were not counted as accepted.
    row.lost = accepted - distinct;

    int waited = 0;
    for (const fs::path &directory : senderLogs) {
        std::vector<bool> sends; // whether each send waited, in order
        for (const std::string &line : test::logLines(directory)) {
            // This line opens a new send, and a wait line after it marks that send, once however
            // often it waited. Retries are counted per line, those of the sleep instruction
            // included.
            if (line.find("] IPC channel: ") != std::string::npos) {
                sends.push_back(false);
            } else if (line.find("SendMessage wait receiver ready") != std::string::npos) {
                if (!sends.empty()) {
                    sends.back() = true;
                }
            } else if (line.find("Retry send ipc error reason") != std::string::npos) {
                ++row.retries;
            }
        }
        // The plain sends come first; a sleep instruction may follow them.
        const auto plain =
            std::min<std::size_t>(sends.size(), static_cast<std::size_t>(plainSends));
        // Counts only the leading plain sends: with 1000 of them and 1001 entries, the last entry
        // is left out. The minimum above keeps the range inside the vector when the log holds
        // fewer.
        waited += static_cast<int>(
            std::count(sends.begin(), sends.begin() + static_cast<std::ptrdiff_t>(plain), true));
    }
    row.waited = waited;
}

} // namespace pellandra::bench
