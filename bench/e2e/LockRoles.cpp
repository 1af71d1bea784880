// The roles of the first-send rounds: a process that uses the locks of many
// channels and keeps running, and a fresh process that sends twice.
#include "Figures.h"
#include "PellandraIPC.h"
#include "Roles.h"
#include "support/StampedRecord.h"

#include <csignal>
#include <cstdint>
#include <fstream>
#include <string>

namespace pellandra::bench {

namespace {

struct Sent {
    bool returnedOne = false;
    std::int64_t nanoseconds = 0; // of the send call alone, the stamping outside
};

// One stamped plain message to the channel.
Sent sendOnce(const std::string &channel, const std::string &text) {
    test::StampedRecord message;
    message.from = fromText;
    message.to = channel;
    message.instruction = plainInstruction;
    message.message = text;
    Sent sent;
    if (!message.stamp()) {
        return sent;
    }
    const std::int64_t before = monotonicNanoseconds();
    sent.returnedOne = PellandraMessage_SendMessage(&message.record) == 1;
    sent.nanoseconds = monotonicNanoseconds() - before;
    return sent;
}

} // namespace

int lockUserRole(const Arguments &arguments) {
    // Blocked before the library starts a thread, so that every thread has it
    // blocked and the wait below takes it.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    const std::string prefix = arguments.text("prefix");
    const int channels = static_cast<int>(arguments.number("channels"));
    int answered = 0;
    for (int index = 0; index < channels; ++index) {
        // Nobody receives there: each send probes the channel's locks and gives up.
        answered += sendOnce(prefix + "-" + std::to_string(index), "probe").returnedOne ? 1 : 0;
    }
    {
        std::ofstream ready(arguments.text("ready"));
        ready << "ready 1\nanswered " << answered << "\n";
    }
    // Running on, as the process that used those channels, until the driver
    // ends it; then it exits as any process does.
    int signal = 0;
    sigwait(&ending, &signal);
    return 0;
}

int firstSendRole(const Arguments &arguments) {
    const std::string channel = arguments.text("channel");
    std::ofstream result(arguments.text("result"));
    for (const char *which : {"first", "second"}) {
        const Sent sent = sendOnce(channel, which);
        result << which << " " << sent.nanoseconds << "\n"
               << which << "_sent " << (sent.returnedOne ? 1 : 0) << "\n";
    }
    return result ? 0 : 1;
}

} // namespace pellandra::bench
