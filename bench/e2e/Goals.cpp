/*
 * Prints the closing block of goals from figures that were measured before. printGoals runs four
 * printers in a fixed order; each reads the shared GoalFigures, changes nothing in it and writes
 * to standard output. An optional figure that is absent is printed as not measured and counts as
 * missed, so a skipped measurement cannot pass for a goal that was met.
 */
#include "Goals.h"

#include "Table.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace pellandra::bench {

namespace {

const char *verdict(bool met) {
    return met ? "met" : "missed";
}

double medianMilliseconds(const std::vector<std::int64_t> &values) {
    return percentileOf(values, 0.5) / 1e6;
}

// Compares A with B, and with the D-Bus round trip, on median, p99, throughput and CPU. A ratio is
// only judged met on the latency lines if the figure it is divided by is above 0, so a row without
// usable latencies does not win by default.
void printLatencyGoals(const GoalFigures &figures) {
    const double aMedian = medianMicroseconds(figures.a);
    const double bMedian = medianMicroseconds(figures.b);
    std::printf("  median A %.1f us / median B %.1f us = %.3f (goal <= 0.2) -> %s\n", aMedian,
                bMedian, ratio(aMedian, bMedian),
                verdict(bMedian > 0 && ratio(aMedian, bMedian) <= 0.2));
    if (figures.dbusKept) {
        const double dbus = medianMicroseconds(*figures.dbusKept);
        std::printf("  median A %.1f us / D-Bus kept round trip %.1f us = %.3f (goal <= 1) -> %s\n",
                    aMedian, dbus, ratio(aMedian, dbus), verdict(dbus > 0 && aMedian <= dbus));
    } else {
        std::printf("  median A against the D-Bus kept round trip: not measured -> missed\n");
    }
    const double aP99 = p99Microseconds(figures.a);
    const double bP99 = p99Microseconds(figures.b);
    std::printf("  p99 A %.1f us / p99 B %.1f us = %.3f (goal <= 0.5) -> %s\n", aP99, bP99,
                ratio(aP99, bP99), verdict(bP99 > 0 && ratio(aP99, bP99) <= 0.5));
    const double throughput = ratio(figures.a.messagesPerSecond, figures.b.messagesPerSecond);
    // More is better here, so the test is turned round: 50,000 against 8,000 messages a second is
    // 6.25 and met.
    std::printf("  msgs/s A %.0f / msgs/s B %.0f = %.2f (goal >= 5) -> %s\n",
                figures.a.messagesPerSecond, figures.b.messagesPerSecond, throughput,
                verdict(throughput >= 5));
    const std::optional<double> aCpu = cpuMicrosecondsPerMessage(figures.a);
    const std::optional<double> bCpu = cpuMicrosecondsPerMessage(figures.b);
    // Both CPU figures must be there and B's above 0, since this line divides directly. 10 us
    // against 50 us gives 0.2, which is met.
    if (aCpu && bCpu && *bCpu > 0) {
        std::printf("  cpu/msg A %.1f us / cpu/msg B %.1f us = %.3f (goal <= 0.25) -> %s\n", *aCpu,
                    *bCpu, *aCpu / *bCpu, verdict(*aCpu / *bCpu <= 0.25));
    } else {
        std::printf("  cpu/msg A against B: not measured -> missed\n");
    }
}

void printShapes(const GoalFigures &figures) {
    // Each pair holds the A row and the B row of one shape. The cut of the label is limited to its
    // length, because substr throws when it starts past the end.
    for (const auto &[a, b] : figures.shapes) {
        // The row's label without its "A  ".
        const std::string shape = a.label.substr(std::min<std::size_t>(3, a.label.size()));
        std::printf("  %s: msgs/s A %.0f vs B %.0f (%.2fx), median A %.1f us vs B %.1f us "
                    "(%.3f) (shown, no bound)\n",
                    shape.c_str(), a.messagesPerSecond, b.messagesPerSecond,
                    ratio(a.messagesPerSecond, b.messagesPerSecond), medianMicroseconds(a),
                    medianMicroseconds(b), ratio(medianMicroseconds(a), medianMicroseconds(b)));
    }
}

void printStartGoals(const GoalFigures &figures) {
    // Bench::firstSends adds to `first` and `second` together, so a non-empty `first` means there
    // is a second time to take the median of.
    if (figures.firstSends && !figures.firstSends->first.empty()) {
        const double first = medianMilliseconds(figures.firstSends->first);
        const double second = medianMilliseconds(figures.firstSends->second);
        // With a second send of 0.2 ms the bound is 0.9 ms, so a first send of 0.8 ms gives about
        // 0.889 and is met. However short the second send is, the first has at least 0.5 ms.
        const double bound = 2 * second + 0.5;
        std::printf("  first send %.3f ms / (2 x second %.3f ms + 0.5 ms) = %.3f (goal <= 1, %d "
                    "other channels) -> %s\n",
                    first, second, ratio(first, bound), figures.firstSends->otherChannels,
                    verdict(first <= bound));
        if (!figures.firstSends->firstWithoutOthers.empty()) {
            const double alone = medianMilliseconds(figures.firstSends->firstWithoutOthers);
            std::printf("    what the other channels' files add to it: %.3f ms - %.3f ms without "
                        "them = %.3f ms (shown, no bound)\n",
                        first, alone, first - alone);
        }
    } else {
        std::printf("  first send beside other channels' lock files: not measured -> missed\n");
    }
    // When the receiver did not come up or dbus-send was not found, Bench::commands returns empty
    // lists with only the failure counts set, and that ends in the "not measured" line.
    if (figures.commands && !figures.commands->pellandraSend.empty() &&
        !figures.commands->dbusSend.empty()) {
        const double ours = medianMilliseconds(figures.commands->pellandraSend);
        const double theirs = medianMilliseconds(figures.commands->dbusSend);
        // The times of failed runs are in the medians too, so a command that fails quickly would
        // look fast. One failure on either side therefore makes the goal missed, while the figures
        // are still shown.
        const bool clean =
            figures.commands->pellandraFailed == 0 && figures.commands->dbusFailed == 0;
        std::printf(
            "  pellandra send %.2f ms / dbus-send --print-reply %.2f ms = %.3f (goal <= 1)%s "
            "-> %s\n",
            ours, theirs, ratio(ours, theirs), clean ? "" : " with failed runs",
            verdict(clean && ours <= theirs));
    } else {
        std::printf("  pellandra send against dbus-send: not measured -> missed\n");
    }
    if (figures.idle) {
        // The goal is exactly 0, so a single wake-up in the whole window misses it.
        std::printf("  idle receiver: %lld wake-ups in %.0f s (goal 0) -> %s\n",
                    figures.idle->wakeups, figures.idle->window.count() / 1000.0,
                    verdict(figures.idle->wakeups == 0));
    } else {
        std::printf("  idle receiver: not measured -> missed\n");
    }
}

void printEarlierGoals(const GoalFigures &figures) {
    for (const ReceiptComparison &comparison : figures.receipts) {
        printReceiptGoal(comparison);
    }
    long long lost = 0;
    bool allCounted = true;
    int retries = 0;
    // A row without a loss figure adds 0 to the sum, so the sum alone cannot show that it was not
    // counted. Rows with 0, nothing and 0 lost sum to 0, yet `allCounted` is false and the verdict
    // is missed. An incomplete row has the same effect.
    for (const Row &row : figures.counted) {
        allCounted = allCounted && row.lost.has_value() && row.complete;
        lost += row.lost.value_or(0);
        retries += row.retries;
    }
    std::printf("  lost = %lld in the rows that count arrivals -> %s\n", lost,
                verdict(lost == 0 && allCounted));
    // The retries are shown for information and have no verdict.
    std::printf("  \"Retry send ipc error reason\" lines in the logging runs: %d\n", retries);
}

} // namespace

void printGoals(const GoalFigures &figures) {
    std::printf("\ngoals (A: SendMessage, logging off, receipts on; B: raw push, a connection per "
                "message):\n");
    printLatencyGoals(figures);
    printShapes(figures);
    printStartGoals(figures);
    printEarlierGoals(figures);
}

} // namespace pellandra::bench
