/*
 * Measures the library's send path in two modes, waiting for receipts and ignoring them, and
 * prints how they compare. compareReceipts runs the rounds and pools them, receiptSection prints
 * the pooled rows and then the ratios, and printReceiptGoal judges a comparison that
 * receiptSection returned. Both printers rely on modesHeld, since a ratio means little when the
 * senders did not run in the mode they were set to.
 */
#include "ReceiptSection.h"

#include "Protocol.h"
#include "Table.h"

#include <algorithm>
#include <cstdio>

namespace pellandra::bench {

namespace {

// Receipts may cost at most 15 % in the median and in the p99: 115 us against 100 us is the limit.
constexpr double receiptGoal = 1.15;

ReceiptComparison compareReceipts(Bench &bench, int senders, int messages, int rounds,
                                  int payload) {
    ReceiptComparison comparison;
    comparison.senders = senders;
    comparison.label = std::to_string(senders) + (senders == 1 ? " sender" : " senders");
    // The division drops the remainder: 1000 messages among 16 senders are 62 each, 992 in all.
    // Fewer messages than senders still give one each.
    const int perSender = std::max(messages / senders, 1);
    for (int round = 0; round < rounds; ++round) {
        // Round 0 yields false, true and so runs with receipts first; round 1 yields true, false.
        // Each round adds one row to either list, which keeps equal indexes in the same round.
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
    // The test for more than 0 accepted is there because 0 judged of 0 accepted would otherwise
    // pass as receipts at work.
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
    // Pairs the two rows of each round by index, which shows whether the pooled ratio holds
    // throughout or comes from a single round.
    for (std::size_t round = 0; round < comparison.withReceipts.size(); ++round) {
        std::printf(" %.2fx", ratio(medianMicroseconds(comparison.withReceipts[round]),
                                    medianMicroseconds(comparison.ignored[round])));
    }
    std::printf("\n    sends answered by the receiver's verdict: %lld of %lld with receipts, %lld "
                "of %lld ignored%s\n",
                with.judgedCount, with.acceptedCount, without.judgedCount, without.acceptedCount,
                modesHeld(comparison) ? "" : " -> MODES MIXED");
}
} // namespace

void printReceiptGoal(const ReceiptComparison &comparison) {
    const double median = ratio(medianMicroseconds(comparison.pooledWith),
                                medianMicroseconds(comparison.pooledIgnored));
    const double p99 =
        ratio(p99Microseconds(comparison.pooledWith), p99Microseconds(comparison.pooledIgnored));
    // Throughput has no part in the verdict. Mixed modes turn it to "missed" even when both ratios
    // are within the goal.
    std::printf("  receipts/ignored, %s: median %.2fx, p99 %.2fx (goal: both within %.2fx) -> "
                "%s\n",
                comparison.label.c_str(), median, p99, receiptGoal,
                median <= receiptGoal && p99 <= receiptGoal && modesHeld(comparison) ? "met"
                                                                                     : "missed");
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
    // Printed in a second pass, so that the rows of both sender counts stand together under one
    // header.
    for (const ReceiptComparison &comparison : comparisons) {
        printReceiptRatios(comparison);
    }
    return comparisons;
}

} // namespace pellandra::bench
