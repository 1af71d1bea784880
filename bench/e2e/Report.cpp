#include "Report.h"

#include "Figures.h"
#include "Protocol.h"
#include "Rows.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace pellandra::bench {

using namespace std::chrono_literals;

namespace {

void printHeader() {
    std::printf("%-38s %6s %10s %10s %9s %7s %9s %5s %5s\n", "row", "msgs", "median us", "p99 us",
                "msgs/s", "waited", "ready@1st", "fail", "lost");
}

void printRow(const Row &row) {
    char waited[16] = "-";
    char ready[16] = "-";
    if (row.waited && !row.latencies.empty()) {
        std::snprintf(waited, sizeof waited, "%d", *row.waited);
        std::snprintf(ready, sizeof ready, "%.1f%%",
                      100.0 * (1.0 - static_cast<double>(*row.waited) /
                                         static_cast<double>(row.latencies.size())));
    }
    char lost[16] = "n/c";
    if (row.lost) {
        std::snprintf(lost, sizeof lost, "%lld", *row.lost);
    }
    char throughput[16] = "-";
    if (row.messagesPerSecond > 0) {
        std::snprintf(throughput, sizeof throughput, "%.0f", row.messagesPerSecond);
    }
    std::string notes;
    if (!row.complete) {
        notes += " INCOMPLETE";
    }
    if (row.duplicates > 0) {
        notes += " duplicates=" + std::to_string(row.duplicates);
    }
    if (row.retries > 0) {
        notes += " retries=" + std::to_string(row.retries);
    }
    if (row.sleepResends > 0) {
        notes += " sleep-resent=" + std::to_string(row.sleepResends);
    }
    if (row.waitedByTiming) {
        notes += " waited-by-timing=" + std::to_string(*row.waitedByTiming);
    }
    std::printf("%-38s %6d %10.1f %10.1f %9s %7s %9s %5d %5s%s\n", row.label.c_str(), row.attempted,
                medianMicroseconds(row), p99Microseconds(row), throughput, waited, ready,
                row.failed, lost, notes.c_str());
    std::fflush(stdout);
}

double ratio(double numerator, double denominator) {
    return denominator > 0 ? numerator / denominator : 0;
}

// The same rows with receipts and with PELLANDRA_IGNORE_RECEIPTS=1 in the
// senders' environment, pooled over rounds that alternate which mode runs
// first, so that the machine's load falls on both alike.
struct ReceiptComparison {
    std::string label;
    int senders = 1;
    std::vector<Row> withReceipts;
    std::vector<Row> ignored;
    Row pooledWith;
    Row pooledIgnored;
};

constexpr double receiptGoal = 1.15;

ReceiptComparison compareReceipts(Bench &bench, int senders, int messages, int rounds,
                                  int payload) {
    ReceiptComparison comparison;
    comparison.senders = senders;
    comparison.label = std::to_string(senders) + (senders == 1 ? " sender" : " senders");
    const int perSender = std::max(messages / senders, 1);
    for (int round = 0; round < rounds; ++round) {
        for (const bool ignoredFirst : {round % 2 == 1, round % 2 == 0}) {
            PellandraRun config{comparison.label, 1, senders, perSender, payload, false};
            config.ignoreReceipts = ignoredFirst;
            (ignoredFirst ? comparison.ignored : comparison.withReceipts)
                .push_back(bench.run(config));
        }
    }
    comparison.pooledWith = pooled(comparison.label + ", receipts", comparison.withReceipts);
    comparison.pooledIgnored = pooled(comparison.label + ", receipts ignored", comparison.ignored);
    return comparison;
}

// Whether each mode did what it says: every accepted send with receipts
// answered by the receiver's verdict, none of those that ignored them.
bool modesHeld(const ReceiptComparison &comparison) {
    return comparison.pooledWith.judgedCount == comparison.pooledWith.acceptedCount &&
           comparison.pooledWith.acceptedCount > 0 && comparison.pooledIgnored.judgedCount == 0 &&
           comparison.pooledIgnored.deliveredCount == comparison.pooledIgnored.acceptedCount;
}

void printReceiptRatios(const ReceiptComparison &comparison) {
    const Row &with = comparison.pooledWith;
    const Row &without = comparison.pooledIgnored;
    std::printf("  receipts/ignored, %s: median %.2fx, p99 %.2fx, throughput %.2fx; median per "
                "round:",
                comparison.label.c_str(),
                ratio(medianMicroseconds(with), medianMicroseconds(without)),
                ratio(p99Microseconds(with), p99Microseconds(without)),
                ratio(with.messagesPerSecond, without.messagesPerSecond));
    for (std::size_t round = 0; round < comparison.withReceipts.size(); ++round) {
        std::printf(" %.2fx", ratio(medianMicroseconds(comparison.withReceipts[round]),
                                    medianMicroseconds(comparison.ignored[round])));
    }
    std::printf("\n    sends answered by the receiver's verdict: %lld of %lld with receipts, %lld "
                "of %lld ignored%s\n",
                with.judgedCount, with.acceptedCount, without.judgedCount, without.acceptedCount,
                modesHeld(comparison) ? "" : " -> MODES MIXED");
}

void printReceiptGoal(const ReceiptComparison &comparison) {
    const double median = ratio(medianMicroseconds(comparison.pooledWith),
                                medianMicroseconds(comparison.pooledIgnored));
    const double p99 =
        ratio(p99Microseconds(comparison.pooledWith), p99Microseconds(comparison.pooledIgnored));
    std::printf("  receipts/ignored, %s: median %.2fx, p99 %.2fx (goal: both within %.2fx) -> "
                "%s\n",
                comparison.label.c_str(), median, p99, receiptGoal,
                median <= receiptGoal && p99 <= receiptGoal && modesHeld(comparison) ? "met"
                                                                                     : "NOT met");
}
// The section of the table that compares the two modes, for 1 and 16 senders.
std::vector<ReceiptComparison> receiptSection(Bench &bench, int messages, int rounds, int payload) {
    std::printf("\nreceipts against %s=1 in the senders' environment (logging off; %d rounds "
                "of each,\nalternating which runs first, %d messages per round):\n",
                ignoreReceiptsVariable, rounds, messages);
    printHeader();
    std::vector<ReceiptComparison> comparisons;
    for (const int senders : {1, 16}) {
        comparisons.push_back(compareReceipts(bench, senders, messages, rounds, payload));
        printRow(comparisons.back().pooledWith);
        printRow(comparisons.back().pooledIgnored);
    }
    for (const ReceiptComparison &comparison : comparisons) {
        printReceiptRatios(comparison);
    }
    return comparisons;
}

void printEnd(std::int64_t runStarted) {
    std::printf("load average at the end: %s; the run took %.1f s\n", loadAverage().c_str(),
                static_cast<double>(monotonicNanoseconds() - runStarted) / 1e9);
}
} // namespace

int report(const Arguments &arguments) {
    const bool quick = arguments.has("quick");
    const int messages = static_cast<int>(arguments.number("messages", quick ? 200 : 1000));
    if (messages <= 0) {
        std::fprintf(stderr, "--messages wants a positive number\n");
        return 2;
    }
    const int rounds = static_cast<int>(arguments.number("rounds", quick ? 2 : 6));
    if (rounds <= 0) {
        std::fprintf(stderr, "--rounds wants a positive number\n");
        return 2;
    }
    const auto idleWindow = quick ? 1000ms : 5000ms;
    const std::int64_t runStarted = monotonicNanoseconds();
    const int defaultPayload = 32;

    Bench bench;
    std::printf("PellandraIPC end-to-end benchmark%s\n", quick ? " (quick)" : "");
    std::printf("machine: %d cores (nproc), load average %s at start; %d messages per row\n",
                onlineCores(), loadAverage().c_str(), messages);
    if (arguments.has("receipts-only")) {
        const std::vector<ReceiptComparison> comparisons =
            receiptSection(bench, messages, rounds, defaultPayload);
        std::printf("\ngoals:\n");
        for (const ReceiptComparison &comparison : comparisons) {
            printReceiptGoal(comparison);
        }
        printEnd(runStarted);
        return 0;
    }
    std::printf("A sends a %d-byte Message (envelope about %d bytes with its zero byte); B and C "
                "push the same size.\n\n",
                defaultPayload, envelopeSize(bench.newChannel(), defaultPayload));
    printHeader();

    const Row quiet =
        bench.run({"A  SendMessage, logging off", 1, 1, messages, defaultPayload, false});
    printRow(quiet);
    const Row logged =
        bench.run({"A  SendMessage, logging on", 1, 1, messages, defaultPayload, true});
    printRow(logged);
    const int rawSize = envelopeSize(bench.newChannel(), defaultPayload);
    const Row fresh = bench.raw("B  raw push, connection per message", false, messages, rawSize);
    printRow(fresh);
    const Row kept = bench.raw("C  raw push, one long-lived connection", true, messages, rawSize);
    printRow(kept);

    const double aMedian = medianMicroseconds(quiet);
    const double bMedian = medianMicroseconds(fresh);
    std::printf("\nratios (logging off):\n");
    std::printf("  A/B  median %.2fx, p99 %.2fx, throughput %.2fx\n", ratio(aMedian, bMedian),
                ratio(p99Microseconds(quiet), p99Microseconds(fresh)),
                ratio(quiet.messagesPerSecond, fresh.messagesPerSecond));
    std::printf("  A/C  median %.2fx, p99 %.2fx, throughput %.2fx\n",
                ratio(aMedian, medianMicroseconds(kept)),
                ratio(p99Microseconds(quiet), p99Microseconds(kept)),
                ratio(quiet.messagesPerSecond, kept.messagesPerSecond));
    std::printf("  logging on/off for A: median %.2fx, p99 %.2fx, throughput %.2fx\n",
                ratio(medianMicroseconds(logged), aMedian),
                ratio(p99Microseconds(logged), p99Microseconds(quiet)),
                ratio(logged.messagesPerSecond, quiet.messagesPerSecond));

    std::printf("  stamping by the host helpers (GetTimeValue + ComputeHashValue), outside the "
                "per-call latency\n  and inside msgs/s: %.1f us per message\n",
                static_cast<double>(quiet.stampingNanoseconds) / 1000.0 /
                    std::max<double>(static_cast<double>(quiet.attempted), 1.0));

    const std::vector<ReceiptComparison> comparisons =
        receiptSection(bench, messages, rounds, defaultPayload);

    std::vector<Row> counted{logged};
    std::printf("\ncost growth, payload (logging off):\n");
    printHeader();
    const int payloadMessages = std::max(messages / 2, 20);
    for (const int payload : {0, 64, 128, -1}) {
        const std::string label =
            payload < 0 ? "payload max" : "payload " + std::to_string(payload) + " B";
        printRow(bench.run({label, 1, 1, payloadMessages, payload, false}));
    }

    std::printf("\ncost growth, sender processes to one receiver (logging off, %d messages in "
                "all):\n",
                messages);
    printHeader();
    std::optional<Row> sixteenSenders;
    for (const int senders : {1, 2, 4, 8, 16}) {
        const Row row =
            bench.run({std::to_string(senders) + (senders == 1 ? " sender" : " senders"), 1,
                       senders, std::max(messages / senders, 1), defaultPayload, false});
        printRow(row);
        if (senders == 16) {
            sixteenSenders = row;
        }
    }
    const Row eightLogged =
        bench.run({"8 senders, logging on", 1, 8, std::max(messages / 8, 1), defaultPayload, true});
    printRow(eightLogged);
    counted.push_back(eightLogged);

    const int perChannel = std::max(messages / 10, 10);
    std::printf("\ncost growth, channels with a receiver and a sender each (logging off, %d "
                "messages per channel):\n",
                perChannel);
    printHeader();
    for (const int channels : {1, 2, 4, 8, 16, 32, 64}) {
        printRow(bench.run({std::to_string(channels) + (channels == 1 ? " channel" : " channels"),
                            channels, 1, perChannel, defaultPayload, false}));
    }

    std::printf("\nidle receiver: ");
    const std::optional<long long> ticks = bench.idleReceiverTicks(idleWindow);
    if (ticks) {
        std::printf("%lld clock ticks (%.1f ms) of processor time over %.1f s (utime+stime from "
                    "/proc/<pid>/stat)\n",
                    *ticks, static_cast<double>(*ticks) * 1000.0 / sysconf(_SC_CLK_TCK),
                    idleWindow.count() / 1000.0);
    } else {
        std::printf("not measured (the receiver did not come up)\n");
    }
    std::printf("peak resident memory (VmHWM): sender %ld kB, receiver %ld kB (row A, logging "
                "off); with logging on %ld kB and %ld kB\n",
                quiet.senderPeakKb, quiet.receiverPeakKb, logged.senderPeakKb,
                logged.receiverPeakKb);
    std::printf("threads per process: sender %ld, receiver %ld (row A, logging off, as the last "
                "send and the receive returned)\n",
                quiet.senderThreads, quiet.receiverThreads);
    const auto receiverMicrosecondsPerMessage = [](const Row &row) {
        return static_cast<double>(row.receiverTicks) * 1e6 / sysconf(_SC_CLK_TCK) /
               std::max<double>(static_cast<double>(row.acceptedCount), 1.0);
    };
    std::printf("receiver processor time per message (utime+stime): %.1f us in row A, logging "
                "off",
                receiverMicrosecondsPerMessage(quiet));
    if (sixteenSenders) {
        std::printf("; %.1f us with 16 senders", receiverMicrosecondsPerMessage(*sixteenSenders));
    }
    std::printf("\n");

    long long lost = 0;
    bool allCounted = true;
    for (const Row &row : counted) {
        allCounted = allCounted && row.lost.has_value() && row.complete;
        lost += row.lost.value_or(0);
    }
    std::printf("\ngoals:\n");
    std::printf("  median SendMessage %.1f us vs row B %.1f us: %.2fx (goal: within 2x) -> %s\n",
                aMedian, bMedian, ratio(aMedian, bMedian),
                ratio(aMedian, bMedian) <= 2.0 ? "met" : "NOT met");
    int retries = 0;
    for (const Row &row : counted) {
        retries += row.retries;
    }
    for (const ReceiptComparison &comparison : comparisons) {
        printReceiptGoal(comparison);
    }
    std::printf("  lost = %lld in the rows that count arrivals -> %s\n", lost,
                lost == 0 && allCounted ? "met" : "NOT met");
    std::printf("  \"Retry send ipc error reason\" lines in the logging runs: %d\n", retries);
    std::printf("\nwaited: sends that found the receiver not ready at the first probe, from the "
                "sender's log\n  (logging on) or by timing (a call of 10 ms or more, logging off); "
                "ready@1st is the rest.\nfail: sends that did not return 1. lost: accepted but not "
                "received, counted from the receiver's\n  \"Receive message:\" lines (logging on) "
                "or by the raw pull socket (B, C); n/c where a receiver logs\n  nothing: there "
                "every receiver returned on the sleep instruction sent last, unless marked "
                "INCOMPLETE.\n");
    printEnd(runStarted);
    return 0;
}

} // namespace pellandra::bench
