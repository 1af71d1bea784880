// End-to-end benchmark: one instruction from one process to another, measured
// beside the least the transport itself can do on the same machine in the same
// run, so that the ratios hold on a noisy machine.
//
//   end_to_end [--quick] [--messages N] [--rounds N] [--receipts-only] [--command PATH]
//
// Every process of a row is a copy of this program in one of its roles
// (Roles.h, DbusRoles.h): receive, send, raw-pull, raw-push, lock-user,
// first-send, dbus-service, dbus-call. A role writes "key value" lines
// into its result file (Protocol.h). Times are CLOCK_MONOTONIC nanoseconds,
// which all processes of the machine share. The driver (Report.h) runs the
// rows (Rows.h) with the processes of Runner.h and prints the table.
#include "DbusRoles.h"
#include "Report.h"
#include "Roles.h"
#include "Runner.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

using namespace pellandra::bench;

int main(int argc, char **argv) {
    const std::string role = argc > 1 ? argv[1] : "";
    using RoleFunction = int (*)(const Arguments &);
    for (const auto &[name, function] : {
             std::pair<const char *, RoleFunction>{"send", sendRole},
             {"receive", receiveRole},
             {"raw-pull", rawPullRole},
             {"raw-push", rawPushRole},
             {"lock-user", lockUserRole},
             {"first-send", firstSendRole},
             {"dbus-service", dbusServiceRole},
             {"dbus-call", dbusCallRole},
         }) {
        if (role == name) {
            return function(Arguments(argc, argv, 2));
        }
    }
    if (role == "--help" || role == "-h") {
        std::printf(
            "usage: end_to_end [--quick] [--messages N] [--rounds N] [--receipts-only] "
            "[--command PATH]\n"
            "Runs the end-to-end rows (our path, the raw transport per message and over "
            "one connection,\nD-Bus method calls on a private bus), our path with receipts "
            "against the same senders told\nto ignore them (N rounds of each, alternating), "
            "the cost growth, 16 senders and 32 channels\nbeside the raw transport, the first "
            "send beside other channels' lock files, `pellandra send`\nbeside dbus-send (the "
            "command at PATH, by default the one of this build tree), an idle\nreceiver, and "
            "prints the table and the goals.\n--receipts-only runs the comparison of "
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
