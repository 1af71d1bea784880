// The rows of the transport floor: raw pushes to raw pulls with nng alone.
#include "Figures.h"
#include "Protocol.h"
#include "Rows.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <unistd.h>

namespace pellandra::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts all pulls, waits for their sockets, then starts the pushes with one common start time and
// collects first the pushes' results, then the pulls'. A process that fails marks the row
// incomplete without ending the run, so the sums still take in what the others wrote.
Row Bench::raw(const RawRun &config) {
    Row row;
    row.label = config.label;
    struct Pull {
        std::unique_ptr<EndpointFile> endpoint; // outlives the pull
        std::string address;
        fs::path result;
        std::unique_ptr<Peer> process;
        long long cpuAtStart = 0;
    };
    std::vector<Pull> pulls(static_cast<std::size_t>(config.channels));
    for (Pull &pull : pulls) {
        const std::string name =
            "e2e-raw-" + std::to_string(getpid()) + "-" + std::to_string(++channelSerial_);
        pull.endpoint = std::make_unique<EndpointFile>(name);
        pull.address = "ipc://" + endpointFile(name).string();
        pull.result = workspace_.newFile("pull");
        // Each pull is told how many stop messages to expect, one for each push on its channel.
        pull.process = std::make_unique<Peer>(
            std::vector<std::string>{"raw-pull", "--address", pull.address, "--size",
                                     std::to_string(config.size), "--stops",
                                     std::to_string(config.sendersPerChannel), "--result",
                                     pull.result.string()},
            workspace_.quietDirectory(), workspace_.secret());
    }
    for (Pull &pull : pulls) {
        if (!waitFor([&] { return pull.endpoint->exists(); }, 10s)) {
            row.complete = false;
        }
    }
    const int processes = config.channels * config.sendersPerChannel;
    // Leaves the pushes time to be spawned before the common start: 100 ms and 5 ms for each, so
    // 16 pushes get 180 ms and 32 get 260 ms.
    const std::int64_t startAt =
        monotonicNanoseconds() + (100 + 5 * static_cast<std::int64_t>(processes)) * 1'000'000;
    struct Push {
        fs::path result;
        std::unique_ptr<Peer> process;
    };
    std::vector<Push> pushes;
    for (const Pull &pull : pulls) {
        for (int index = 0; index < config.sendersPerChannel; ++index) {
            Push push;
            push.result = workspace_.newFile("push");
            push.process = std::make_unique<Peer>(
                std::vector<std::string>{"raw-push", "--address", pull.address, "--count",
                                         std::to_string(config.messagesPerSender), "--size",
                                         std::to_string(config.size), "--mode",
                                         config.kept ? "kept" : "fresh", "--start-at",
                                         std::to_string(startAt), "--result", push.result.string()},
                workspace_.quietDirectory(), workspace_.secret());
            pushes.push_back(std::move(push));
        }
    }
    for (Pull &pull : pulls) {
        // The pull's start-up is taken out of its processor time by this reading. An unreadable
        // clock counts as 0, which leaves the start-up in.
        pull.cpuAtStart = processorNanoseconds(pull.process->pid()).value_or(0);
    }

    std::int64_t firstStart = INT64_MAX;
    for (Push &push : pushes) {
        push.process->wait(180s);
        const RoleResult pushed = readResult(push.result);
        row.attempted += config.messagesPerSender;
        row.latencies.insert(row.latencies.end(), pushed.latencies.begin(), pushed.latencies.end());
        const long long accepted = pushed.number("accepted");
        row.acceptedCount += accepted;
        // A push without a result file reads as 0 accepted, so its whole share counts as failed.
        row.failed += config.messagesPerSender - static_cast<int>(accepted);
        row.senderCpu += std::max<long long>(pushed.number("cpu_ns"), 0);
        row.senderPeakKb =
            std::max(row.senderPeakKb, static_cast<long>(pushed.number("peak_kb", -1)));
        row.complete = row.complete && pushed.present;
        if (pushed.present) {
            // Only results that are present take part: a missing one would read as 0 and become
            // the earliest start.
            firstStart = std::min<std::int64_t>(firstStart, pushed.number("started"));
        }
    }
    std::int64_t lastStop = 0;
    long long received = 0;
    for (Pull &pull : pulls) {
        // The pull gives up by itself after 10 s without a message; the 5 s on top let it still
        // write its result, 15 s in all.
        pull.process->wait(std::chrono::milliseconds(pullTimeoutMilliseconds + 5000));
        const RoleResult pulled = readResult(pull.result);
        const std::int64_t stopped = pulled.number("stopped", -1);
        // A missing "stopped" reads as -1 and so makes the row incomplete, as a message of the
        // wrong size does.
        row.complete =
            row.complete && pulled.present && stopped > 0 && pulled.number("wrong_size") == 0;
        received += pulled.number("received");
        lastStop = std::max<std::int64_t>(lastStop, stopped);
        row.receiverCpu += std::max<long long>(pulled.number("cpu_ns") - pull.cpuAtStart, 0);
        row.receiverPeakKb =
            std::max(row.receiverPeakKb, static_cast<long>(pulled.number("peak_kb", -1)));
    }
    row.lost = row.acceptedCount - received;
    // Throughput runs from the earliest push start to the latest pull stop, over messages received
    // and not those accepted: 1000 received in 50,000,000 ns give 20,000 a second. An incomplete
    // row does not get a figure here.
    if (row.complete && lastStop > firstStart) {
        row.elapsedNanoseconds = lastStop - firstStart;
        row.messagesPerSecond =
            static_cast<double>(received) * 1e9 / static_cast<double>(row.elapsedNanoseconds);
    }
    return row;
}

} // namespace pellandra::bench
