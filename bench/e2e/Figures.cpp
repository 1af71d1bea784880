/*
 * Reads clocks and kernel counters of the machine and its processes and returns them as plain
 * numbers. The functions keep no state, so a caller who wants the cost of a stretch of work reads
 * a growing figure before and after and subtracts. processorNanoseconds builds on two others,
 * falling back to processorTicks and ticksToMicroseconds when the CPU-time clock fails.
 */
#include "Figures.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <sstream>
#include <unistd.h>

namespace pellandra::bench {

std::int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The deadline is absolute, so a sleep broken by a signal resumes towards the same moment without
// drifting, and a deadline already past returns at once. For example, 2,500,000,000 splits into 2
// s and 500,000,000 ns.
void sleepUntil(std::int64_t deadline) {
    timespec target{};
    target.tv_sec = static_cast<time_t>(deadline / 1'000'000'000);
    target.tv_nsec = static_cast<long>(deadline % 1'000'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
    }
}

std::optional<long long> processorTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold blanks and parentheses: fields start after the last ')'.
    const auto close = text.rfind(')');
    // A process that is gone leaves the text empty, which ends here as well.
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    // Field 3 (state) comes first; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && (fields >> field); ++number) {
        if (number == 14) {
            utime = std::atoll(field.c_str());
        } else if (number == 15) {
            stime = std::atoll(field.c_str());
            return utime + stime;
        }
    }
    return std::nullopt;
}

std::map<long, long long> threadContextSwitches(pid_t pid) {
    std::map<long, long long> switches;
    std::error_code error;
    // Passing `error` makes a folder that cannot be opened an empty range instead of an exception.
    for (const auto &task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        long long count = 0;
        while (std::getline(status, line)) {
            // Searching backwards from position 0 is a test for a prefix. Both lines are added
            // into one count for the thread.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                count += std::atoll(line.c_str() + line.find(':') + 1);
            }
        }
        // The folder's name is the thread id. A thread that ends before its status can be opened
        // stays in the map with 0.
        switches[std::atol(task.path().filename().c_str())] = count;
    }
    return switches;
}

std::string threadName(pid_t pid, long thread) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) +
                       "/comm");
    std::string name;
    return std::getline(comm, name) ? name : std::string("?");
}

double ticksToMicroseconds(long long ticks) {
    // At 100 ticks a second, 3 ticks are 30,000 microseconds.
    return static_cast<double>(ticks) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::optional<std::int64_t> processorNanoseconds(pid_t pid) {
    clockid_t clock{};
    timespec used{};
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &used) == 0) {
        return static_cast<std::int64_t>(used.tv_sec) * 1'000'000'000 + used.tv_nsec;
    }
    // The fallback moves in whole ticks, 10 ms each at 100 ticks a second, so short stretches of
    // work may show as 0.
    const std::optional<long long> ticks = processorTicks(pid);
    if (!ticks) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(ticksToMicroseconds(*ticks) * 1000.0);
}

long peakResidentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // The 6 skips "VmHWM:"; atol passes over the blanks and stops before the unit.
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

long threadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::atol(line.c_str() + 8);
        }
    }
    return -1;
}

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

int onlineCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts the cores this process is allowed, so one confined to 4 of 16 cores
    // gets 4. The fallback counts the machine's online cores.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return CPU_COUNT(&set);
    }
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

} // namespace pellandra::bench
