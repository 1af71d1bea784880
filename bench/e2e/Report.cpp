/*
 * Runs the whole benchmark in one process and prints it section by section: the main table of rows
 * A, B, C and D-Bus, their ratios, receipts, cost growth, shapes, first sends, whole commands and
 * the idle receiver. report() reads the settings, calls the sections in turn and gathers what they
 * return in GoalFigures, which is judged only after the last of them. A section whose needs are
 * not met prints why and leaves its figure empty, so the run goes on without it.
 */
#include "Report.h"

#include "Commands.h"
#include "DbusRoles.h"
#include "Figures.h"
#include "Goals.h"
#include "PrivateBus.h"
#include "Protocol.h"
#include "ReceiptSection.h"
#include "Rows.h"
#include "Table.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace pellandra::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int defaultPayload = 32;
// The lock files of this many other channels stand in the user's folder for
// the first-send rounds.
constexpr int otherChannelsForFirstSend = 512;

// The defaults are those of a full run; report() replaces them when --quick is given.
struct Settings {
    bool quick = false;
    int messages = 1000;
    int rounds = 6;
    std::chrono::milliseconds idleWindow{60000};
    int firstSendRounds = 15;
    int commandRuns = 100;
    std::optional<fs::path> command; // `pellandra`, for the whole-command figures
};

// The command beside this program in the build tree, unless one is named.
std::optional<fs::path> pellandraCommand(const Arguments &arguments) {
    // Taking an error code keeps read_symlink from throwing. The link names the running program
    // itself, so the default does not depend on the working directory when it can be read.
    std::error_code error;
    const fs::path candidate = arguments.has("command")
                                   ? fs::path(arguments.text("command"))
                                   : fs::read_symlink("/proc/self/exe", error).parent_path() /
                                         "../../tools/pellandra/pellandra";
    // Holds for a path named by --command too: one that cannot be executed gives nullopt, and
    // commandSection then leaves its figures out.
    if (::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
    }
    return std::nullopt;
}

// The private bus and its service, when this build and machine have them.
struct DbusSetup {
    // Declared before the service because members are destroyed in reverse order.
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<Peer> service; // ended before the bus
    std::string leftOut;           // why there are no D-Bus rows

    bool ready() const { return leftOut.empty(); }
};

// Stops at the first thing that is missing and puts the reason in leftOut. Callers must ask
// ready() before they use bus or service, since either pointer can be null.
DbusSetup startDbus(Bench &bench) {
    DbusSetup setup;
    if (!dbusRolesBuilt()) {
        setup.leftOut = "this build has no libdbus-1 (Debian package libdbus-1-dev at configure "
                        "time)";
        return setup;
    }
    setup.bus = std::make_unique<PrivateBus>(bench.workspace().newFolderPath("bus"));
    if (!setup.bus->running()) {
        setup.leftOut = setup.bus->problem();
        return setup;
    }
    setup.service = bench.startDbusService(*setup.bus);
    if (!setup.service) {
        setup.leftOut = "the service did not come up on the private bus";
    }
    return setup;
}

void printRatios(const Row &quiet, const Row &logged, const Row &fresh, const Row &kept,
                 const std::optional<Row> &dbusKept) {
    const double aMedian = medianMicroseconds(quiet);
    std::printf("\nratios (logging off):\n");
    // Pointers let an absent D-Bus row stand in the list as null and be skipped. The first pair
    // spells out its type so that the bare braces after it can follow.
    for (const auto &[name, other] : {std::pair<const char *, const Row *>{"A/B", &fresh},
                                      {"A/C", &kept},
                                      {"A/D-Bus kept", dbusKept ? &*dbusKept : nullptr}}) {
        if (other == nullptr) {
            continue;
        }
        // Each figure is A against the other row, so a latency ratio below 1 and a throughput
        // ratio above 1 both speak for A.
        std::printf("  %-12s median %.2fx, p99 %.2fx, throughput %.2fx\n", name,
                    ratio(aMedian, medianMicroseconds(*other)),
                    ratio(p99Microseconds(quiet), p99Microseconds(*other)),
                    ratio(quiet.messagesPerSecond, other->messagesPerSecond));
    }
    // Here A with logging off is the base instead: a median above 1 is what logging adds.
    std::printf("  logging on/off for A: median %.2fx, p99 %.2fx, throughput %.2fx\n",
                ratio(medianMicroseconds(logged), aMedian),
                ratio(p99Microseconds(logged), p99Microseconds(quiet)),
                ratio(logged.messagesPerSecond, quiet.messagesPerSecond));
    // Spread over attempted sends, with a divisor of at least 1: 2,500,000 ns over 1000 messages
    // print as 2.5 us.
    std::printf("  stamping by the host helpers (GetTimeValue + ComputeHashValue), outside the "
                "per-call latency\n  and inside msgs/s: %.1f us per message\n",
                static_cast<double>(quiet.stampingNanoseconds) / 1000.0 /
                    std::max<double>(static_cast<double>(quiet.attempted), 1.0));
}

// Cost growth of our path: payload, senders to one receiver, channels.
std::vector<Row> costGrowth(Bench &bench, int messages) {
    // Takes only the row that logs; the others of the three tables are printed and dropped.
    std::vector<Row> counted;
    std::printf("\ncost growth, payload (logging off):\n");
    printHeader();
    // Half the messages, though at least 20: 1000 give 500 per payload, 30 give 20.
    const int payloadMessages = std::max(messages / 2, 20);
    // The -1 is passed on to run() as it stands and labelled "payload max" here.
    for (const int payload : {0, 64, 128, -1}) {
        const std::string label =
            payload < 0 ? "payload max" : "payload " + std::to_string(payload) + " B";
        printRow(bench.run({label, 1, 1, payloadMessages, payload, false}));
    }
    std::printf("\ncost growth, sender processes to one receiver (logging off, %d messages in "
                "all):\n",
                messages);
    printHeader();
    for (const int senders : {1, 2, 4, 8, 16}) {
        // The total stays about the same while the senders grow, so the rows differ in contention
        // and not in load: 1000 messages are 1000 for one sender and 62 each for 16.
        printRow(bench.run({std::to_string(senders) + (senders == 1 ? " sender" : " senders"), 1,
                            senders, std::max(messages / senders, 1), defaultPayload, false}));
    }
    // With logging on, lost messages can be counted from the receiver's log, which is why this row
    // goes back to the caller for the goals.
    const Row eightLogged =
        bench.run({"8 senders, logging on", 1, 8, std::max(messages / 8, 1), defaultPayload, true});
    printRow(eightLogged);
    counted.push_back(eightLogged);

    // Fixed for each channel, so the total grows with the channels: 1000 messages give 100 per
    // channel, and 6400 over 64 channels.
    const int perChannel = std::max(messages / 10, 10);
    std::printf("\ncost growth, channels with a receiver and a sender each (logging off, %d "
                "messages per channel):\n",
                perChannel);
    printHeader();
    for (const int channels : {1, 2, 4, 8, 16, 32, 64}) {
        printRow(bench.run({std::to_string(channels) + (channels == 1 ? " channel" : " channels"),
                            channels, 1, perChannel, defaultPayload, false}));
    }
    return counted;
}

// 16 senders on one channel and 32 channels with a sender each: A beside B.
std::vector<std::pair<Row, Row>> shapes(Bench &bench, int messages, int rawSize) {
    const int perChannel = std::max(messages / 10, 10);
    std::printf("\nmany senders and channels, A beside B (logging off; 16 senders share %d "
                "messages, 32 channels %d each):\n",
                messages, perChannel);
    printHeader();
    std::vector<std::pair<Row, Row>> rows;
    struct Shape {
        const char *name;
        int channels;
        int senders;
        int each;
    };
    // The 16 senders divide the messages, 62 each of 1000, while each of the 32 channels gets the
    // full per-channel count.
    for (const Shape &shape : {Shape{"16 senders, one channel", 1, 16, std::max(messages / 16, 1)},
                               Shape{"32 channels, a sender each", 32, 1, perChannel}}) {
        const Row a = bench.run({std::string("A  ") + shape.name, shape.channels, shape.senders,
                                 shape.each, defaultPayload, false});
        printRow(a);
        // The false asks for a new connection per message, as in row B of the main table.
        // Channels, senders and counts repeat those of A, so that the two rows of a pair differ in
        // the path alone.
        const Row b = bench.raw({std::string("B  ") + shape.name, false, shape.channels,
                                 shape.senders, shape.each, rawSize});
        printRow(b);
        rows.emplace_back(a, b);
    }
    return rows;
}

FirstSendFigures firstSendSection(Bench &bench, int rounds) {
    std::printf("\nfirst send of a fresh process, %d other channels' locks used just before by a "
                "process that runs on\n(%d rounds, to a live receiver, receipts on):\n",
                otherChannelsForFirstSend, rounds);
    FirstSendFigures figures = bench.firstSends(otherChannelsForFirstSend, rounds);
    // A second series with no other channels gives the base to compare with. Only its first sends
    // are kept; the rest of the figures stay those of the series with 512 channels.
    figures.firstWithoutOthers = bench.firstSends(0, rounds).first;
    // The samples are in nanoseconds, so 1e6 makes milliseconds; the percentile 1.0 is the largest
    // sample and, further down, 0.0 the smallest.
    std::printf("  first send:  median %.3f ms, largest %.3f ms\n",
                percentileOf(figures.first, 0.5) / 1e6, percentileOf(figures.first, 1.0) / 1e6);
    std::printf("  second send: median %.3f ms, largest %.3f ms\n",
                percentileOf(figures.second, 0.5) / 1e6, percentileOf(figures.second, 1.0) / 1e6);
    std::printf("  first send without the other channels' locks: median %.3f ms, largest %.3f ms\n",
                percentileOf(figures.firstWithoutOthers, 0.5) / 1e6,
                percentileOf(figures.firstWithoutOthers, 1.0) / 1e6);
    std::vector<std::int64_t> files(figures.folderFiles.begin(), figures.folderFiles.end());
    std::printf("  lock and board files in %s as the first sends began: median %.0f, fewest "
                "%.0f; failed sends %d\n",
                figures.folder.c_str(), percentileOf(files, 0.5), percentileOf(files, 0.0),
                figures.failed);
    return figures;
}

std::optional<CommandFigures> commandSection(Bench &bench, const Settings &settings,
                                             const DbusSetup &dbus) {
    std::printf("\nwhole commands, wall time from spawn to exit, in turns (%d runs each):\n",
                settings.commandRuns);
    // The message below asks in the same order, so it names the first thing missing, and its last
    // branch can only mean dbus-send. Past this test both the command and the bus can be
    // dereferenced.
    if (!settings.command || !dbus.ready() || !findProgram("dbus-send")) {
        std::printf("  left out: %s\n",
                    !settings.command ? "no pellandra command (--command PATH)"
                    : !dbus.ready()   ? dbus.leftOut.c_str()
                                      : "dbus-send is not installed (Debian package dbus-bin)");
        return std::nullopt;
    }
    CommandFigures figures =
        bench.commands(*settings.command, *dbus.bus, settings.commandRuns, defaultPayload);
    std::printf("  pellandra send to a live receiver:            median %.2f ms, largest %.2f ms, "
                "failed %d\n",
                percentileOf(figures.pellandraSend, 0.5) / 1e6,
                percentileOf(figures.pellandraSend, 1.0) / 1e6, figures.pellandraFailed);
    std::printf("  dbus-send --print-reply to the live service: median %.2f ms, largest %.2f ms, "
                "failed %d\n",
                percentileOf(figures.dbusSend, 0.5) / 1e6,
                percentileOf(figures.dbusSend, 1.0) / 1e6, figures.dbusFailed);
    return figures;
}

std::optional<IdleFigures> idleSection(Bench &bench, std::chrono::milliseconds window) {
    std::printf("\nidle receiver (logging off): ");
    const std::optional<IdleFigures> idle = bench.idleReceiver(window);
    if (idle) {
        // Ticks and wake-ups are totals over the window, not rates, so a quick run's 2 s and a
        // full run's 60 s do not compare directly.
        std::printf("%lld clock ticks (%.1f ms) of processor time (utime+stime from "
                    "/proc/<pid>/stat) and\n  %lld wake-ups (voluntary + involuntary context "
                    "switches of its %ld threads) over %.1f s\n",
                    idle->ticks, ticksToMicroseconds(idle->ticks) / 1000.0, idle->wakeups,
                    idle->threads, window.count() / 1000.0);
        if (!idle->wokenThreads.empty()) {
            std::printf("  threads that woke: %s\n", idle->wokenThreads.c_str());
        }
    } else {
        std::printf("not measured (the receiver did not come up)\n");
    }
    return idle;
}

void printResources(const Row &quiet, const Row &logged) {
    std::printf("peak resident memory (VmHWM): sender %ld kB, receiver %ld kB (row A, logging "
                "off); with logging on %ld kB and %ld kB\n",
                quiet.senderPeakKb, quiet.receiverPeakKb, logged.senderPeakKb,
                logged.receiverPeakKb);
    std::printf("threads per process: sender %ld, receiver %ld (row A, logging off, as the last "
                "send and the receive returned)\n",
                quiet.senderThreads, quiet.receiverThreads);
}

void printLegend() {
    // This text describes how other code fills the rows and has to change with it. For B and C,
    // Bench::raw takes lost as accepted minus received.
    std::printf(
        "\nwaited: sends that found the receiver not ready at the first probe, from the sender's "
        "log\n  (logging on) or by timing (a call of 10 ms or more, logging off); ready@1st is "
        "the rest.\nfail: sends that did not return 1 (a call without an answer for D-Bus). "
        "lost: accepted but not\n  received, counted from the receiver's \"Receive message:\" "
        "lines (logging on) or by the raw pull\n  socket (B, C); n/c where a receiver logs "
        "nothing: there every receiver returned on the sleep\n  instruction sent last, unless "
        "marked INCOMPLETE.\ncpu us/m: processor time of the senders over their sends, the "
        "receivers "
        "from the senders' start\n  to their return, and the bus daemon, per accepted message: "
        "utime+stime, read at nanoseconds from\n  each process's CPU-time clock "
        "(clock_getcpuclockid), where /proc/<pid>/stat has it in clock ticks.\n");
}

void printEnd(std::int64_t runStarted) {
    // The caller takes the start before it builds the Bench, so the time includes that set-up.
    std::printf("load average at the end: %s; the run took %.1f s\n", loadAverage().c_str(),
                static_cast<double>(monotonicNanoseconds() - runStarted) / 1e9);
}

} // namespace

// Returns 2 for settings it refuses and 0 otherwise: a missed goal shows in the printed text and
// not in the exit status.
int report(const Arguments &arguments) {
    Settings settings;
    settings.quick = arguments.has("quick");
    // An explicit --messages or --rounds wins over --quick, which only changes the default.
    settings.messages = static_cast<int>(arguments.number("messages", settings.quick ? 200 : 1000));
    settings.rounds = static_cast<int>(arguments.number("rounds", settings.quick ? 2 : 6));
    // Also catches an option given without a value or with a word that is no number, as both read
    // as 0.
    if (settings.messages <= 0 || settings.rounds <= 0) {
        std::fprintf(stderr, "--messages and --rounds want a positive number\n");
        return 2;
    }
    settings.idleWindow = settings.quick ? 2000ms : 60000ms;
    settings.firstSendRounds = settings.quick ? 5 : 15;
    settings.commandRuns = settings.quick ? 20 : 100;
    settings.command = pellandraCommand(arguments);
    const std::int64_t runStarted = monotonicNanoseconds();
    const int messages = settings.messages;

    Bench bench;
    std::printf("PellandraIPC end-to-end benchmark%s\n", settings.quick ? " (quick)" : "");
    std::printf("machine: %d cores (nproc), load average %s at start; %d messages per row\n",
                onlineCores(), loadAverage().c_str(), messages);
    // Leaves before the D-Bus daemon is started and before any other row is run, so this mode
    // costs only the receipt rounds.
    if (arguments.has("receipts-only")) {
        const std::vector<ReceiptComparison> comparisons =
            receiptSection(bench, messages, settings.rounds, defaultPayload);
        std::printf("\ngoals:\n");
        for (const ReceiptComparison &comparison : comparisons) {
            printReceiptGoal(comparison);
        }
        printEnd(runStarted);
        return 0;
    }
    // B, C and D-Bus are given the size of A's whole envelope and not the 32 bytes of its message,
    // so that all of them move about the same number of bytes.
    const int rawSize = envelopeSize(bench.newChannel(), defaultPayload);
    std::printf("A sends a %d-byte Message (envelope about %d bytes with its zero byte); B, C and "
                "D-Bus carry the same size.\n\n",
                defaultPayload, rawSize);
    // Kept to the end of the run because commandSection still needs the bus. Declared after bench,
    // it is destroyed first, while the workspace that holds the bus folder still exists.
    const DbusSetup dbus = startDbus(bench);
    printHeader();

    GoalFigures goals;
    const Row quiet =
        bench.run({"A  SendMessage, logging off", 1, 1, messages, defaultPayload, false});
    printRow(quiet);
    const Row logged =
        bench.run({"A  SendMessage, logging on", 1, 1, messages, defaultPayload, true});
    printRow(logged);
    const Row fresh =
        bench.raw({"B  raw push, connection per message", false, 1, 1, messages, rawSize});
    printRow(fresh);
    const Row kept =
        bench.raw({"C  raw push, one long-lived connection", true, 1, 1, messages, rawSize});
    printRow(kept);
    if (dbus.ready()) {
        // Without D-Bus this optional stays empty, and printRatios then leaves out its line.
        goals.dbusKept = bench.dbus("D-Bus method call, kept connection (round trip)", *dbus.bus,
                                    dbus.service->pid(), true, messages, rawSize);
        printRow(*goals.dbusKept);
        printRow(bench.dbus("D-Bus method call, new connection", *dbus.bus, dbus.service->pid(),
                            false, messages, rawSize));
    } else {
        std::printf("(D-Bus rows left out: %s)\n", dbus.leftOut.c_str());
    }
    printRatios(quiet, logged, fresh, kept, goals.dbusKept);
    goals.a = quiet;
    goals.b = fresh;
    // The quiet row is held as goals.a; the logged one joins the rows whose messages the
    // receiver's log can count.
    goals.counted.push_back(logged);

    goals.receipts = receiptSection(bench, messages, settings.rounds, defaultPayload);
    for (const Row &row : costGrowth(bench, messages)) {
        goals.counted.push_back(row);
    }
    goals.shapes = shapes(bench, messages, rawSize);
    goals.firstSends = firstSendSection(bench, settings.firstSendRounds);
    goals.commands = commandSection(bench, settings, dbus);
    goals.idle = idleSection(bench, settings.idleWindow);
    printResources(quiet, logged);
    // Divided by accepted messages, unlike the stamping figure, which goes by attempted ones; the
    // divisor is at least 1 in case none was accepted.
    std::printf("receiver processor time per message (utime+stime): %.1f us in row A, logging "
                "off\n",
                static_cast<double>(quiet.receiverCpu) / 1000.0 /
                    std::max<double>(static_cast<double>(quiet.acceptedCount), 1.0));

    // Needs every section above to have run, since each has put its share into goals by now.
    printGoals(goals);
    printLegend();
    printEnd(runStarted);
    return 0;
}

} // namespace pellandra::bench
