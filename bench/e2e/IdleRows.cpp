// An idle receiver: what it costs the machine while nobody sends to it.
#include "Figures.h"
#include "LiveReceiver.h"
#include "Protocol.h"
#include "Rows.h"

namespace pellandra::bench {

using namespace std::chrono_literals;

std::optional<IdleFigures> Bench::idleReceiver(std::chrono::milliseconds window) {
    // Past its start-up, into its receive call.
    LiveReceiver receiver(workspace_, newChannel(), 300ms);
    if (!receiver.up()) {
        return std::nullopt;
    }
    const std::optional<long long> ticksBefore = processorTicks(receiver.pid());
    const std::map<long, long long> switchesBefore = threadContextSwitches(receiver.pid());
    sleepFor(window);
    const std::optional<long long> ticksAfter = processorTicks(receiver.pid());
    const std::map<long, long long> switchesAfter = threadContextSwitches(receiver.pid());
    IdleFigures figures;
    figures.ticks = ticksBefore && ticksAfter ? *ticksAfter - *ticksBefore : 0;
    figures.threads = static_cast<long>(switchesAfter.size());
    // What the threads present at the end did since the start (all of it for
    // one born in between), named while they are there.
    for (const auto &[thread, count] : switchesAfter) {
        const auto earlier = switchesBefore.find(thread);
        const long long woke = count - (earlier == switchesBefore.end() ? 0 : earlier->second);
        figures.wakeups += woke;
        if (woke != 0) {
            figures.wokenThreads += (figures.wokenThreads.empty() ? "" : ", ") +
                                    threadName(receiver.pid(), thread) + " " + std::to_string(woke);
        }
    }
    figures.window = window;

    receiver.stop();
    if (!ticksBefore || !ticksAfter || switchesBefore.empty() || switchesAfter.empty()) {
        return std::nullopt;
    }
    return figures;
}

} // namespace pellandra::bench
