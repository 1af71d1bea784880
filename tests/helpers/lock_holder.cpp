// Takes, holds and gives back named mutexes and locks in a process of its own,
// step by step as its arguments say, and reports each step on a line of its
// standard output:
//
//   as-uid:N              become user N (and its group N), as root only
//   open:NAME             open a handle to the named mutex NAME    -> "open ok|none"
//   wait:MS               wait on it                               -> "wait RESULT"
//   timed-wait:MS         "waiting", then the wait                 -> "wait RESULT after N ms"
//   release               give one take back                       -> "release ok|refused"
//   close                 close the handle                         -> "close ok"
//   thread-take-and-end   a thread takes it and ends holding it    -> "thread-ended RESULT"
//   lock:NAME:MS          take the lock named NAME as getMutexLock does -> "lock taken", or
//                         "lock none: TimedOut|Abandoned|Unavailable, REASON"
//   unlock                release the lock taken by "lock"         -> "unlock ok|refused"
//   keep:NAME             getMutexLock(NAME, 0), kept until the thread ends -> "keep taken|none"
//   user                  the user name getCurrentUserName gives   -> "user NAME"
//   probe-dir:PATH        try to read and to create in a directory
//                         -> "probe-dir open ok|errno N", "probe-dir create ok|errno N"
//   limit-files:N         lower the soft limit of open descriptors -> "limit-files ok|errno N"
//   fork-and-sleep        fork without exec; the child tells what its copy of the
//                         handle does ("child wait RESULT", "child handle open|closed",
//                         "child sleeping") and sleeps for a minute -> "forked PID"
//   signal                "awaiting signal", then wait for SIGUSR1 -> "signalled"
//   guard:NAME            hold the guard that opening the lock NAME takes, as a
//                         process stopped while it opens the lock would -> "guard held|none"
//   hold                  "holding", then wait until killed
//
// Steps that repeat a take, each reported as "taken T of COUNT, descriptors D"
// (the descriptors open afterwards):
//   keep-repeatedly:NAME:COUNT        "keep" COUNT times on this thread
//   keep-in-threads:NAME:COUNT        COUNT threads one after another keep NAME and end
//   keep-in-threads-apart:NAME:COUNT  the same, thread i with the lock NAME_i
//   take-in-threads:NAME:COUNT        COUNT threads one after another each open the named
//                                     mutex NAME, take it, close the handle and end
#include "LockFailureName.h"
#include "Tool/NamedLock.h"
#include "platform/platform.h"
#include "support/KeptLock.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#ifndef _WIN32
#include "platform/posix/named_mutex_store.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

using pellandra::platform::NamedMutex;
using pellandra::platform::WaitResult;

void say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

const char *resultName(WaitResult result) {
    switch (result) {
    case WaitResult::Taken:
        return "Taken";
    case WaitResult::TimedOut:
        return "TimedOut";
    case WaitResult::Abandoned:
        return "Abandoned";
    case WaitResult::Failed:
        return "Failed";
    }
    return "?";
}

std::string errorText(int error) {
    return error == 0 ? "ok" : "errno " + std::to_string(error);
}

// The descriptors open in this process, or -1 when there is none left to look
// (Windows keeps handles, which this does not count).
long openDescriptors() {
#ifdef _WIN32
    return -1;
#endif
    try {
        long count = 0;
        for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            static_cast<void>(entry);
            ++count;
        }
        return count - 1; // the one that reads the folder
    } catch (const std::filesystem::filesystem_error &) {
        return -1;
    }
}

bool keepLock(const std::string &name) {
    const pellandra::WideText lockName = pellandra::platform::utf8ToUtf16(name);
    std::optional<pellandra::LockHandle> lock = pellandra::getMutexLock(&lockName, 0);
    if (!lock) {
        return false;
    }
    pellandra::test::keepUntilThreadEnds(std::move(*lock));
    return true;
}

// Runs `take` COUNT times, on this thread or each time on a thread of its own
// that ends right after, and reports how many succeeded.
void repeatTake(const std::string &argument, bool inThreads,
                const std::function<bool(const std::string &name, int round)> &take) {
    const auto split = argument.rfind(':');
    const std::string name = argument.substr(0, split);
    const int count = std::stoi(argument.substr(split + 1));
    int taken = 0;
    for (int round = 0; round < count; ++round) {
        bool succeeded = false;
        if (inThreads) {
            std::thread([&] { succeeded = take(name, round); }).join();
        } else {
            succeeded = take(name, round);
        }
        taken += succeeded ? 1 : 0;
    }
    say("taken " + std::to_string(taken) + " of " + std::to_string(count) + ", descriptors " +
        std::to_string(openDescriptors()));
}

} // namespace

int main(int argc, char **argv) {
#ifndef _WIN32
    // SIGUSR1 is only ever awaited: it must not end the process when it comes early.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#endif

    std::optional<NamedMutex> mutex;
    std::optional<pellandra::LockHandle> lock;
    for (int index = 1; index < argc; ++index) {
        const std::string step = argv[index];
        const auto colon = step.find(':');
        const std::string action = step.substr(0, colon);
        const std::string argument = colon == std::string::npos ? "" : step.substr(colon + 1);

        if (false) {
#ifndef _WIN32
        } else if (action == "as-uid") {
            const auto id = static_cast<uid_t>(std::stoul(argument));
            if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
                say("as-uid failed " + errorText(errno));
                return 3;
            }
            say("as-uid ok");
#endif
        } else if (action == "open") {
            mutex = NamedMutex::createOrOpen(pellandra::platform::utf8ToUtf16(argument),
                                             pellandra::lockObjectFingerprint);
            say(mutex ? "open ok" : "open none");
        } else if (action == "wait" || action == "timed-wait") {
            if (!mutex) {
                return 2;
            }
            if (action == "timed-wait") {
                say("waiting");
            }
            const auto started = std::chrono::steady_clock::now();
            const WaitResult result = mutex->wait(static_cast<std::uint32_t>(std::stoul(argument)));
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            say(std::string("wait ") + resultName(result) +
                (action == "timed-wait" ? " after " + std::to_string(elapsed.count()) + " ms"
                                        : ""));
        } else if (action == "release") {
            if (!mutex) {
                return 2;
            }
            say(mutex->release() ? "release ok" : "release refused");
        } else if (action == "close") {
            mutex.reset();
            say("close ok");
        } else if (action == "thread-take-and-end") {
            if (!mutex) {
                return 2;
            }
            WaitResult result = WaitResult::Failed;
            std::thread taker([&] { result = mutex->wait(0); });
            taker.join();
            say(std::string("thread-ended ") + resultName(result));
        } else if (action == "lock") {
            const auto split = argument.rfind(':');
            if (split == std::string::npos) {
                return 2;
            }
            const pellandra::WideText name =
                pellandra::platform::utf8ToUtf16(argument.substr(0, split));
            // takeLock is getMutexLock's attempt with the reason it failed.
            pellandra::LockAttempt attempt = pellandra::takeLock(
                name, static_cast<std::uint32_t>(std::stoul(argument.substr(split + 1))));
            lock = std::move(attempt.handle);
            say(lock ? std::string("lock taken")
                     : "lock none: " +
                           std::string(pellandra::test::lockFailureName(attempt.failure)) +
                           (attempt.reason.empty() ? "" : ", " + attempt.reason));
        } else if (action == "unlock") {
            if (!lock) {
                return 2;
            }
            say(lock->release() ? "unlock ok" : "unlock refused");
            lock.reset();
        } else if (action == "keep") {
            say(keepLock(argument) ? "keep taken" : "keep none");
        } else if (action == "keep-repeatedly" || action == "keep-in-threads") {
            repeatTake(argument, action == "keep-in-threads",
                       [](const std::string &name, int) { return keepLock(name); });
        } else if (action == "keep-in-threads-apart") {
            repeatTake(argument, true, [](const std::string &name, int round) {
                return keepLock(name + "_" + std::to_string(round));
            });
        } else if (action == "take-in-threads") {
            repeatTake(argument, true, [](const std::string &name, int) {
                std::optional<NamedMutex> own = NamedMutex::createOrOpen(
                    pellandra::platform::utf8ToUtf16(name), pellandra::lockObjectFingerprint);
                return own && own->wait(0) == WaitResult::Taken;
            });
#ifndef _WIN32
        } else if (action == "limit-files") {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = static_cast<rlim_t>(std::stoul(argument));
            say("limit-files " + errorText(setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : errno));
        } else if (action == "fork-and-sleep") {
            const pid_t child = fork();
            if (child == 0) {
                say(std::string("child wait ") + (mutex ? resultName(mutex->wait(0)) : "none"));
                say(std::string("child handle ") + (mutex && mutex->isOpen() ? "open" : "closed"));
                say("child sleeping");
                for (int second = 0; second < 60; ++second) {
                    sleep(1);
                }
                _exit(0);
            }
            say(child > 0 ? "forked " + std::to_string(child) : "fork failed " + errorText(errno));
#endif
        } else if (action == "user") {
            const auto name = pellandra::getCurrentUserName();
            say("user " + (name ? pellandra::platform::utf16ToUtf8(*name) : std::string("none")));
#ifndef _WIN32
        } else if (action == "probe-dir") {
            const int directory = open(argument.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            say("probe-dir open " + errorText(directory >= 0 ? 0 : errno));
            if (directory >= 0) {
                close(directory);
            }
            const std::string probe = argument + "/probe-" + std::to_string(getpid());
            const int created = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            say("probe-dir create " + errorText(created >= 0 ? 0 : errno));
            if (created >= 0) {
                close(created);
                unlink(probe.c_str());
            }
        } else if (action == "guard") {
            const std::optional<std::string> folder =
                pellandra::platform::posix::namedMutexDirectory();
            const std::optional<std::string> file = pellandra::platform::posix::namedMutexFileName(
                *pellandra::getCurrentUserName() + u"_" +
                    pellandra::platform::utf8ToUtf16(argument),
                pellandra::lockObjectFingerprint);
            const int directory =
                folder ? open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
            if (directory < 0 || !file) {
                say("guard none");
                continue;
            }
            // Kept for the life of the process.
            auto *guard = new pellandra::platform::posix::ObjectGuard(
                directory, *file, pellandra::platform::posix::ObjectGuard::Wait::Bounded);
            say(guard->held() ? "guard held" : "guard none");
        } else if (action == "signal") {
            say("awaiting signal");
            int received = 0;
            sigwait(&signals, &received);
            say("signalled");
#endif
        } else if (action == "hold") {
            say("holding");
            while (true) {
                std::this_thread::sleep_for(std::chrono::hours(1));
            }
        } else {
            say("unknown step " + step);
            return 2;
        }
    }
    return 0;
}
