// End-to-end benchmark: one instruction from one process to another, measured
// beside the least the transport itself can do on the same machine in the same
// run, so that the ratios hold on a noisy machine.
//
//   end_to_end [--quick] [--messages N] [--rounds N] [--receipts-only]
//
// Every process of a row is a copy of this program in one of its roles
// (Roles.h): receive, send, raw-pull, raw-push. A role writes "key value" lines
// into its result file (Protocol.h). Times are CLOCK_MONOTONIC nanoseconds,
// which all processes of the machine share. The driver (Report.h) runs the
// rows (Rows.h) with the processes of Runner.h and prints the table.
#include "Report.h"
#include "Roles.h"
#include "Runner.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

using namespace pellandra::bench;

int main(int argc, char **argv) {
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "send") {
        return sendRole(Arguments(argc, argv, 2));
    }
    if (role == "receive") {
        return receiveRole(Arguments(argc, argv, 2));
    }
    if (role == "raw-pull") {
        return rawPullRole(Arguments(argc, argv, 2));
    }
    if (role == "raw-push") {
        return rawPushRole(Arguments(argc, argv, 2));
    }
    if (role == "--help" || role == "-h") {
        std::printf(
            "usage: end_to_end [--quick] [--messages N] [--rounds N] [--receipts-only]\n"
            "Runs the end-to-end rows (our path, the raw transport per message and over "
            "one connection),\nour path with receipts against the same senders told to "
            "ignore them (N rounds of each,\nalternating), the cost growth and the "
            "resource figures, and prints the table.\n--receipts-only runs the comparison of "
            "receipts alone.\n");
        return 0;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    try {
        return report(Arguments(argc, argv, 1));
    } catch (const Interrupted &) {
        return 130;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "end_to_end: %s\n", error.what());
        return 1;
    }
}
