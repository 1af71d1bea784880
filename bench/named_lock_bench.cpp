// The cost of the named locks: one probe as a sender makes it (take with
// time-out 0, give back, close), a probe of a lock that the process probed
// before, the first and the second lock of a process among the lock files of
// 512 other channels, and the hand-off of a lock to a waiter in another
// process (from the release until the waiter owns it).
#include "Tool/NamedLock.h"
#include "platform/platform.h"
#include "platform/posix/named_mutex_store.h"

#include <benchmark/benchmark.h>
#include <nng/compat/nanomsg/nn.h>
#include <nng/compat/nanomsg/pipeline.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <string>
#include <sys/file.h>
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

WideText benchLockName(const char *label, pid_t owner = getpid()) {
    return pellandra::platform::utf8ToUtf16("PellandraBench_" + std::to_string(owner) + "_" +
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

std::int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// A probe as the sender makes it of the exist and the ready lock: the same
// lock, again and again, as every send of a process to one channel does.
void BM_ProbeOfAProbedLock(benchmark::State &state) {
    const WideText name = benchLockName("probed");
    // Another process holds a handle, as a receiver does.
    std::optional<NamedMutex> receiverSide = NamedMutex::createOrOpen(
        *pellandra::getCurrentUserName() + u"_" + name, pellandra::lockObjectFingerprint);
    for (auto _ : state) {
        if (!pellandra::lockIsFree(&name)) {
            state.SkipWithError("lock not free");
            break;
        }
    }
}
BENCHMARK(BM_ProbeOfAProbedLock)->Unit(benchmark::kMicrosecond);

// Leaves `count` lock files in the user's folder that no handle holds, as
// processes that used a channel once leave them, from a child that ends
// without its exit handlers.
bool leaveUnusedLockFiles(int count) {
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        const std::u16string user = *pellandra::getCurrentUserName();
        for (int index = 0; index < count; ++index) {
            const WideText name = benchLockName(("other_" + std::to_string(index)).c_str(), parent);
            if (!NamedMutex::createOrOpen(user + u"_" + name, pellandra::lockObjectFingerprint)) {
                _exit(1);
            }
        }
        _exit(0);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

constexpr const char *firstProbesVariable = "PELLANDRA_BENCH_FIRST_PROBES";

// In the new program: the first and the second probe, timed, told on the
// pipe that the variable names ("DESCRIPTOR:ROUND", the names are those of
// the parent's), before anything else runs.
const bool firstProbesChild = [] {
    const char *task = getenv(firstProbesVariable);
    if (task == nullptr) {
        return false;
    }
    const std::string text(task);
    const int answers = std::stoi(text.substr(0, text.find(':')));
    const std::string round = text.substr(text.find(':') + 1);
    const WideText first = benchLockName(("first_" + round).c_str(), getppid());
    const WideText second = benchLockName(("second_" + round).c_str(), getppid());
    std::int64_t times[3];
    times[0] = monotonicNanoseconds();
    pellandra::lockIsFree(&first);
    times[1] = monotonicNanoseconds();
    pellandra::lockIsFree(&second);
    times[2] = monotonicNanoseconds();
    const bool told = write(answers, times, sizeof times) == sizeof times;
    _exit(told ? 0 : 1);
}();

// Removes the lock files of these names that no handle holds, so that the
// benchmark leaves the user's folder as it found it.
void removeUnusedLockFiles(const std::vector<WideText> &names) {
    const std::optional<std::string> folder = pellandra::platform::posix::namedMutexDirectory();
    const std::u16string user = *pellandra::getCurrentUserName();
    for (const WideText &name : names) {
        const std::optional<std::string> file = pellandra::platform::posix::namedMutexFileName(
            user + u"_" + name, pellandra::lockObjectFingerprint);
        if (!folder || !file) {
            continue;
        }
        const std::string path = *folder + "/" + *file;
        const int descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor >= 0) {
            if (flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
                unlink(path.c_str());
            }
            close(descriptor);
        }
    }
}

// The first and the second lock probe of a new process (a program that ends
// at once) in a folder with the lock files of 512 other channels; the first is
// the iteration's time.
void BM_FirstProbesAmongOtherLockFiles(benchmark::State &state) {
    constexpr int otherChannels = 512;
    std::vector<double> firsts;
    std::vector<double> seconds;
    int round = 0;
    for (auto _ : state) {
        if (!leaveUnusedLockFiles(otherChannels)) {
            state.SkipWithError("lock files not made");
            break;
        }
        int answers[2];
        if (pipe(answers) != 0) {
            state.SkipWithError("no pipe");
            break;
        }
        ++round;
        // A new program, not a fork: a forked child has its parent's folder open.
        const pid_t child = fork();
        if (child == 0) {
            close(answers[0]);
            const std::string told = std::to_string(answers[1]);
            const std::string label = std::to_string(round);
            setenv(firstProbesVariable, (told + ":" + label).c_str(), 1);
            execl("/proc/self/exe", "named_lock_bench", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(answers[1]);
        std::int64_t times[3] = {};
        const bool read = readAll(answers[0], times, sizeof times);
        close(answers[0]);
        waitpid(child, nullptr, 0);
        if (!read) {
            state.SkipWithError("no times from the child");
            break;
        }
        state.SetIterationTime(static_cast<double>(times[1] - times[0]) / 1e9);
        firsts.push_back(static_cast<double>(times[1] - times[0]) / 1e3);
        seconds.push_back(static_cast<double>(times[2] - times[1]) / 1e3);
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : values[values.size() / 2];
    };
    std::vector<WideText> names;
    for (int index = 0; index < otherChannels; ++index) {
        names.push_back(benchLockName(("other_" + std::to_string(index)).c_str()));
    }
    for (int past = 1; past <= round; ++past) {
        names.push_back(benchLockName(("first_" + std::to_string(past)).c_str()));
        names.push_back(benchLockName(("second_" + std::to_string(past)).c_str()));
    }
    removeUnusedLockFiles(names);
    state.counters["first_us"] = median(firsts);
    state.counters["second_us"] = median(seconds);
}
BENCHMARK(BM_FirstProbesAmongOtherLockFiles)
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMicrosecond);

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
