// The rows of the end-to-end table: what one row measured, and the bench that
// runs each kind of row on fresh channels (our receiver and senders, the raw
// transport floor, an idle receiver).
#pragma once

#include "Runner.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellandra::bench {

struct Row {
    std::string label;
    int attempted = 0;
    std::vector<std::int64_t> latencies;
    double messagesPerSecond = 0;
    std::optional<int> waited;         // sends that found the receiver not ready at the first probe
    std::optional<int> waitedByTiming; // the count by timing, where it differs from the log's
    int failed = 0;                    // sends that did not return success
    std::optional<long long> lost;     // accepted but not received, where receipts can be counted
    long long duplicates = 0;
    int retries = 0;      // "Retry send ipc error reason" lines, where logged
    int sleepResends = 0; // sleep instructions sent again: the receiver never acted on the first
    bool complete = true; // every receiver returned / the stop message arrived
    long senderPeakKb = -1;
    long receiverPeakKb = -1;
    long senderThreads = -1;              // the most threads of a sender process after its sends
    long receiverThreads = -1;            // the most threads of a receiver process as it returned
    long long receiverTicks = 0;          // the receivers' processor time (utime + stime)
    long long acceptedCount = 0;          // the sends that returned success
    long long deliveredCount = 0;         // ... with the transport's answer alone
    long long judgedCount = 0;            // ... with the receiver's verdict from the board
    std::int64_t elapsedNanoseconds = 0;  // the span that msgs/s divides by
    std::int64_t stampingNanoseconds = 0; // the host helpers, outside the per-call latency
};

double medianMicroseconds(const Row &row);
double p99Microseconds(const Row &row);

// The rows of several rounds as one: their latencies together, their counts
// summed, msgs/s over their spans added up.
Row pooled(const std::string &label, const std::vector<Row> &rounds);

// A row of our path: receivers, each with its senders, on channels of their own.
struct PellandraRun {
    std::string label;
    int channels = 1;
    int sendersPerChannel = 1;
    int messagesPerSender = 100;
    int payload = 32; // -1: the largest that fits the envelope limit
    bool logging = false;
    bool ignoreReceipts = false; // PELLANDRA_IGNORE_RECEIPTS=1 for the senders alone
};

// The bytes of the envelope of a plain message with `payload` bytes of
// Message to `channel`, its zero byte included.
int envelopeSize(const std::string &channel, int payload);

class Bench {
  public:
    std::string newChannel();

    Row run(const PellandraRun &config);
    // The transport floor: a raw push to a raw pull, over a connection per
    // message or one kept for all.
    Row raw(const std::string &label, bool kept, int count, int size);
    // An idle receiver's processor time over `window`, in clock ticks.
    std::optional<long long> idleReceiverTicks(std::chrono::milliseconds window);

  private:
    static void countFromLogs(Row &row, const std::vector<std::filesystem::path> &receiverLogs,
                              const std::vector<std::filesystem::path> &senderLogs, int plainSends,
                              long long accepted);

    Workspace workspace_;
    int channelSerial_ = 0;
};

} // namespace pellandra::bench
