/*
 * Prints the end-to-end table as fixed-width text on standard output. printHeader and printRow
 * share the same column widths, so a change to one format string needs the same change in the
 * other. A column that was not measured shows a dash or n/c, and figures that matter only when
 * they are not zero follow the row as notes.
 */
#include "Table.h"

#include "Figures.h"

#include <cstdio>
#include <string>

namespace pellandra::bench {

void printHeader() {
    std::printf("%-48s %6s %10s %10s %9s %9s %7s %9s %5s %5s\n", "row", "msgs", "median us",
                "p99 us", "msgs/s", "cpu us/m", "waited", "ready@1st", "fail", "lost");
}

namespace {

// Where the processor time of a row went, for rows with more than two parts.
std::string cpuSplit(const Row &row) {
    // The split is shown only where a bus daemon spent time and a message was accepted, which also
    // keeps the divisor above zero. 50,000,000 ns of client time over 1000 messages prints as 50.
    if (row.daemonCpu == 0 || row.acceptedCount <= 0) {
        return "";
    }
    const double messages = static_cast<double>(row.acceptedCount);
    char text[96];
    std::snprintf(text, sizeof text, " cpu: client %.0f + service %.0f + daemon %.0f",
                  static_cast<double>(row.senderCpu) / 1000.0 / messages,
                  static_cast<double>(row.receiverCpu) / 1000.0 / messages,
                  static_cast<double>(row.daemonCpu) / 1000.0 / messages);
    return text;
}

} // namespace

void printRow(const Row &row) {
    char waited[16] = "-";
    char ready[16] = "-";
    // The share is taken of the timed sends: 3 waits in 200 latencies give 98.5% ready.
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
    char cpu[16] = "-";
    if (const std::optional<double> perMessage = cpuMicrosecondsPerMessage(row)) {
        std::snprintf(cpu, sizeof cpu, "%.1f", *perMessage);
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
    notes += cpuSplit(row);
    std::printf("%-48s %6d %10.1f %10.1f %9s %9s %7s %9s %5d %5s%s\n", row.label.c_str(),
                row.attempted, medianMicroseconds(row), p99Microseconds(row), throughput, cpu,
                waited, ready, row.failed, lost, notes.c_str());
    // Shows each row as soon as it is measured, also when the output goes to a pipe.
    std::fflush(stdout);
}

double ratio(double numerator, double denominator) {
    return denominator > 0 ? numerator / denominator : 0;
}

} // namespace pellandra::bench
