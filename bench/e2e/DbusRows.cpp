// The D-Bus rows: method calls to a service on the bench's private bus.
#include "Figures.h"
#include "PrivateBus.h"
#include "Protocol.h"
#include "Rows.h"

#include <algorithm>

namespace pellandra::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the service role as a process and hands it to the caller only after its ready file says
// 1. That line is written once the name is owned, so the returned service can be called at once.
// Null means it was not ready within 10 s.
std::unique_ptr<Peer> Bench::startDbusService(const PrivateBus &bus) {
    const fs::path ready = workspace_.newFile("dbus-service");
    auto service =
        std::make_unique<Peer>(std::vector<std::string>{"dbus-service", "--address", bus.address(),
                                                        "--ready", ready.string()},
                               workspace_.quietDirectory(), workspace_.secret());
    if (!waitFor([&] { return readResult(ready).number("ready") == 1; }, 10s)) {
        service->wait(0ms); // passes on what it said
        return nullptr;
    }
    return service;
}

// Runs one dbus-call client and fills a row from two sources: the client's result file for
// latencies, accepted calls and its own CPU time, and outside readings of the service and the
// daemon, taken before and after the client's run.
Row Bench::dbus(const std::string &label, const PrivateBus &bus, int servicePid, bool kept,
                int count, int size) {
    Row row;
    row.label = label;
    row.attempted = count;
    const fs::path result = workspace_.newFile("dbus-call");
    const std::int64_t serviceBefore = processorNanoseconds(servicePid).value_or(0);
    const std::int64_t daemonBefore = processorNanoseconds(bus.pid()).value_or(0);
    // The start lies 100 ms ahead, which leaves the client time to start, and in kept mode to
    // connect, before its timed loop begins.
    const std::int64_t startAt = monotonicNanoseconds() + 100'000'000;
    Peer client({"dbus-call", "--address", bus.address(), "--count", std::to_string(count),
                 "--size", std::to_string(size), "--mode", kept ? "kept" : "fresh", "--start-at",
                 std::to_string(startAt), "--result", result.string()},
                workspace_.quietDirectory(), workspace_.secret());
    const std::optional<int> status = client.wait(180s);
    // Read after the client has ended, so the work for all its calls is included.
    const std::optional<std::int64_t> serviceAfter = processorNanoseconds(servicePid);
    const std::optional<std::int64_t> daemonAfter = processorNanoseconds(bus.pid());
    const RoleResult called = readResult(result);
    row.latencies = called.latencies;
    row.acceptedCount = called.number("accepted");
    row.failed = count - static_cast<int>(row.acceptedCount);
    row.senderCpu = std::max<long long>(called.number("cpu_ns"), 0);
    // If the process is gone, 0 minus the earlier reading would be negative; it is raised to 0,
    // and `complete` below turns false.
    row.receiverCpu = std::max<long long>(serviceAfter.value_or(0) - serviceBefore, 0);
    row.daemonCpu = std::max<long long>(daemonAfter.value_or(0) - daemonBefore, 0);
    row.complete = status && called.present && serviceAfter && daemonAfter;
    const std::int64_t elapsed = called.number("finished") - called.number("started");
    if (row.complete && elapsed > 0) {
        row.elapsedNanoseconds = elapsed;
        // For example, 1000 accepted calls in 500,000,000 ns make 2000 per second. Failed calls
        // lengthen the time but are not counted.
        row.messagesPerSecond =
            static_cast<double>(row.acceptedCount) * 1e9 / static_cast<double>(elapsed);
    }
    return row;
}

} // namespace pellandra::bench
