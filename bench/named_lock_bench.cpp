// The cost of the named locks: one probe as a sender makes it (take with
// time-out 0, give back, close), and the hand-off of a lock to a waiter in
// another process (from the release until the waiter owns it).
#include "Tool/NamedLock.h"
#include "platform/platform.h"

#include <benchmark/benchmark.h>
#include <nng/compat/nanomsg/nn.h>
#include <nng/compat/nanomsg/pipeline.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using pellandra::LockHandle;
using pellandra::WideText;
using pellandra::platform::NamedMutex;
using pellandra::platform::WaitResult;

WideText benchLockName(const char *label) {
    return pellandra::platform::utf8ToUtf16("PellandraBench_" + std::to_string(getpid()) + "_" +
                                            label);
}

// Argument 1: with the transport's threads running, as in a sending host.
void BM_LockProbeCycle(benchmark::State &state) {
    int socket = -1;
    if (state.range(0) != 0) {
        socket = nn_socket(AF_SP, NN_PUSH);
    }
    const WideText name = benchLockName("probe");
    for (auto _ : state) {
        std::optional<LockHandle> lock = pellandra::getMutexLock(&name, 0);
        if (!lock) {
            state.SkipWithError("lock not taken");
            break;
        }
        lock->release();
    }
    if (socket >= 0) {
        nn_close(socket);
    }
}
BENCHMARK(BM_LockProbeCycle)->ArgName("transport")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

std::int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

bool readAll(int descriptor, void *buffer, std::size_t size) {
    auto *bytes = static_cast<char *>(buffer);
    while (size > 0) {
        const ssize_t got = read(descriptor, bytes, size);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Whether the process's main thread sleeps in the futex system call.
bool blockedInFutex(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    in >> number;
    return number == std::to_string(SYS_futex);
}

// The waiter: for each "go", waits for the mutex, sends the moment it owns it
// and gives it back.
[[noreturn]] void runWaiter(const WideText &name, int commands, int answers) {
    std::optional<NamedMutex> mutex =
        NamedMutex::createOrOpen(name, pellandra::lockObjectFingerprint);
    char command = 0;
    while (mutex && readAll(commands, &command, 1) && command == 'g') {
        if (write(answers, "w", 1) != 1) {
            break;
        }
        const WaitResult result = mutex->wait(10000);
        const std::int64_t owned = result == WaitResult::Taken ? monotonicNanoseconds() : -1;
        if (write(answers, &owned, sizeof owned) != sizeof owned) {
            break;
        }
        if (result == WaitResult::Taken) {
            mutex->release();
        }
    }
    _exit(0);
}

void BM_CrossProcessHandOff(benchmark::State &state) {
    const WideText name = benchLockName("handoff");
    std::optional<NamedMutex> mutex =
        NamedMutex::createOrOpen(name, pellandra::lockObjectFingerprint);
    int commands[2];
    int answers[2];
    if (!mutex || pipe(commands) != 0 || pipe(answers) != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    const pid_t waiter = fork();
    if (waiter == 0) {
        close(commands[1]);
        close(answers[0]);
        runWaiter(name, commands[0], answers[1]);
    }
    close(commands[0]);
    close(answers[1]);

    std::vector<double> latencies;
    for (auto _ : state) {
        char ready = 0;
        if (mutex->wait(10000) != WaitResult::Taken || write(commands[1], "g", 1) != 1 ||
            !readAll(answers[0], &ready, 1)) {
            state.SkipWithError("hand-off failed");
            break;
        }
        // Only a waiter that already sleeps in the kernel is measured.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!blockedInFutex(waiter) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const std::int64_t released = monotonicNanoseconds();
        mutex->release();
        std::int64_t owned = -1;
        if (!readAll(answers[0], &owned, sizeof owned) || owned < 0) {
            state.SkipWithError("waiter did not take the mutex");
            break;
        }
        const double seconds = static_cast<double>(owned - released) / 1e9;
        state.SetIterationTime(seconds);
        latencies.push_back(seconds * 1e6);
    }
    close(commands[1]);
    waitpid(waiter, nullptr, 0);
    close(answers[0]);

    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        const auto at = [&](double share) {
            return latencies[std::min(latencies.size() - 1,
                                      static_cast<std::size_t>(share * latencies.size()))];
        };
        state.counters["median_us"] = at(0.5);
        state.counters["p90_us"] = at(0.9);
        state.counters["p99_us"] = at(0.99);
    }
}
BENCHMARK(BM_CrossProcessHandOff)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

} // namespace
