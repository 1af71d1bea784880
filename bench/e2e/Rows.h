// The rows of the end-to-end table: what one row measured, and the bench that
// runs each kind of row on fresh channels (our receiver and senders, the raw
// transport floor, the D-Bus calls, an idle receiver, the first send beside a
// full lock folder, whole commands).
#pragma once

#include "Runner.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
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
    long senderThreads = -1;   // the most threads of a sender process after its sends
    long receiverThreads = -1; // the most threads of a receiver process as it returned
    // Processor time (utime + stime, in nanoseconds) spent during the row:
    // the senders' over their sends, the receivers' (or services') from the
    // senders' start to their return, and the bus daemon's.
    long long senderCpu = 0;
    long long receiverCpu = 0;
    long long daemonCpu = 0;
    long long acceptedCount = 0;          // the sends that returned success
    long long deliveredCount = 0;         // ... with the transport's answer alone
    long long judgedCount = 0;            // ... with the receiver's verdict from the board
    std::int64_t elapsedNanoseconds = 0;  // the span that msgs/s divides by
    std::int64_t stampingNanoseconds = 0; // the host helpers, outside the per-call latency
};

double medianMicroseconds(const Row &row);
double p99Microseconds(const Row &row);
// The processor time of all processes of the row per accepted message, in
// microseconds, or nothing when none was accepted.
std::optional<double> cpuMicrosecondsPerMessage(const Row &row);
double percentileOf(std::vector<std::int64_t> values, double fraction);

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

// A row of the transport floor: raw pushes to raw pulls, over a connection per
// message or one kept for all, on channels of their own.
struct RawRun {
    std::string label;
    bool kept = false;
    int channels = 1;
    int sendersPerChannel = 1;
    int messagesPerSender = 100;
    int size = 32;
};

// What an idle receiver did over a window.
struct IdleFigures {
    long long ticks = 0;      // processor time, clock ticks
    long long wakeups = 0;    // context switches of all its threads
    long threads = 0;         // its threads at the end of the window
    std::string wokenThreads; // "name count" of each thread that woke
    std::chrono::milliseconds window{0};
};

// The first and the second send of fresh processes, each round with the lock
// files of other channels in the user's lock folder.
struct FirstSendFigures {
    std::vector<std::int64_t> first;
    std::vector<std::int64_t> second;
    std::vector<long long> folderFiles; // object files in the folder as each round began
    int otherChannels = 0;
    std::string folder;
    int failed = 0; // sends that did not return 1
    // The same first sends without the other channels' files: what the
    // first send costs whatever the folder holds.
    std::vector<std::int64_t> firstWithoutOthers;
};

// Whole commands timed in turns: ours to a live receiver, and dbus-send to
// the live service on the private bus.
struct CommandFigures {
    std::vector<std::int64_t> pellandraSend;
    std::vector<std::int64_t> dbusSend;
    int pellandraFailed = 0;
    int dbusFailed = 0;
};

class PrivateBus;

// The bytes of the envelope of a plain message with `payload` bytes of
// Message to `channel`, its zero byte included.
int envelopeSize(const std::string &channel, int payload);

class Bench {
  public:
    std::string newChannel();

    Row run(const PellandraRun &config);
    Row raw(const RawRun &config);
    // Method calls to the service on the bus, over a kept connection or a new
    // one per call (connect, Hello, call, close).
    Row dbus(const std::string &label, const PrivateBus &bus, int servicePid, bool kept, int count,
             int size);
    // A D-Bus service on the bus, ready for calls; nothing when it did not come up.
    std::unique_ptr<Peer> startDbusService(const PrivateBus &bus);
    // An idle receiver's processor time and wake-ups over `window`.
    std::optional<IdleFigures> idleReceiver(std::chrono::milliseconds window);
    // Rounds of a fresh process's first and second send to a live receiver,
    // with `otherChannels` channels' lock files made by a process that used
    // their locks just before.
    FirstSendFigures firstSends(int otherChannels, int rounds);
    // `pellandra send` to a live receiver and `dbus-send --print-reply` to the
    // service, in turns, `runs` times each, with a Message of `payload` bytes
    // and a string of its envelope's size; the service must be up.
    CommandFigures commands(const std::filesystem::path &command, const PrivateBus &bus, int runs,
                            int payload);

    Workspace &workspace() { return workspace_; }

  private:
    static void countFromLogs(Row &row, const std::vector<std::filesystem::path> &receiverLogs,
                              const std::vector<std::filesystem::path> &senderLogs, int plainSends,
                              long long accepted);

    Workspace workspace_;
    int channelSerial_ = 0;
};

} // namespace pellandra::bench
