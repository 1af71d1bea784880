// What the driver and its role processes read of the machine: the monotonic
// clock that all processes of the machine share, and the figures of /proc.
#pragma once

#include <cstdint>
#include <map>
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
// The same in nanoseconds, from the process's CPU-time clock (all its threads,
// the ended ones too); from its clock ticks where that clock cannot be read.
std::optional<std::int64_t> processorNanoseconds(pid_t pid);
// The context switches, voluntary and involuntary, of each thread of a process
// (/proc/<pid>/task/*/status), by thread id; empty when the process is gone.
std::map<long, long long> threadContextSwitches(pid_t pid);
// The name of a thread of a process (/proc/<pid>/task/<tid>/comm), or "?".
std::string threadName(pid_t pid, long thread);
// Clock ticks as microseconds.
double ticksToMicroseconds(long long ticks);
// Peak resident set (VmHWM) in kB, or -1.
long peakResidentKilobytes(pid_t pid);
// The threads of the calling process (Threads in /proc/self/status), or -1.
long threadCount();
// The three load averages of /proc/loadavg.
std::string loadAverage();
// The cores this process may run on.
int onlineCores();

} // namespace pellandra::bench
