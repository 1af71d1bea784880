// What the driver and its role processes read of the machine: the monotonic
// clock that all processes of the machine share, and the figures of /proc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace pellandra::bench {

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t monotonicNanoseconds();
// Sleeps until the monotonic clock reaches `deadline`.
void sleepUntil(std::int64_t deadline);

// utime + stime of a process in clock ticks, or nothing when it is gone.
std::optional<long long> processorTicks(pid_t pid);
// Peak resident set (VmHWM) in kB, or -1.
long peakResidentKilobytes(pid_t pid);
// The threads of the calling process (Threads in /proc/self/status), or -1.
long threadCount();
// The three load averages of /proc/loadavg.
std::string loadAverage();
// The cores this process may run on.
int onlineCores();

} // namespace pellandra::bench
