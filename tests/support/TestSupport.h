// Fixtures shared by the test areas: temporary folders, files and child
// processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <csignal>

// Windows has no SIGKILL; ChildProcess::kill terminates the process there.
#ifndef SIGKILL
#define SIGKILL 9
#endif

namespace pellandra::test {

// A fresh folder under the system's temporary directory, removed with its
// content when the object goes.
class TemporaryDirectory {
  public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory &) = delete;
    TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

void writeFile(const std::filesystem::path &path, const std::string &content);
// Writes a file that only the current user may open (what a secret needs),
// with the library's own private-file writer; an existing file is replaced.
// Put it in a folder that does not exist yet: the writer makes the folders
// it creates private too, and under wine a file's DACL follows its folder.
void writePrivateTestFile(const std::filesystem::path &path, const std::string &content);
std::string readFile(const std::filesystem::path &path);
// Gives a file to another account (uid 65534 on POSIX, SYSTEM on Windows), as
// a file that another user planted would be. False where this process may
// not, or the system does not keep the new owner (wine keeps a file's owner
// as its Unix owner).
bool giveToAnotherAccount(const std::filesystem::path &path);

// The names of what a folder holds, sorted.
std::vector<std::string> namesIn(const std::filesystem::path &directory);

// Splits a text at line feeds; a trailing line feed does not make an empty line.
std::vector<std::string> splitLines(const std::string &text);

// A child process (fork and exec on POSIX, CreateProcessW on Windows). Its
// standard output and error are collected into files; the process is killed
// when the object goes while it still runs. On Windows its status is the
// exit code, and a process that kill() ended exits with 256 + the signal.
class ChildProcess {
  public:
    struct Options {
        std::map<std::string, std::string> environment; // added to (or replacing) ours
        std::vector<std::string> unsetEnvironment;
        std::optional<std::filesystem::path> workingDirectory;
    };

    ChildProcess(const std::filesystem::path &program, const std::vector<std::string> &arguments,
                 const Options &options);
    ChildProcess(const std::filesystem::path &program, const std::vector<std::string> &arguments)
        : ChildProcess(program, arguments, Options{}) {}
#ifdef _WIN32
    // The arguments as UTF-16 words, handed over exactly as they are, also
    // those that no UTF-8 text can hold (an unpaired surrogate).
    ChildProcess(const std::filesystem::path &program, const std::vector<std::u16string> &arguments,
                 const Options &options);
#endif
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    int pid() const {
        return pid_;
    }

    // Waits until the process ends and returns its raw wait status, or nothing
    // when the time-out runs out first.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Whether the process is still running (not reaped).
    bool running();
    void kill(int signal);

    std::string standardOutput() const;
    std::string standardError() const;

  private:
    int pid_ = -1;
    void *handle_ = nullptr; // the process handle, where the system has one
    std::optional<int> status_;
    TemporaryDirectory outputs_;
};

// Wait-status helpers.
bool exitedWith(int status, int code);
bool killedBy(int status, int signal);

// Sets an environment variable of this process, or unsets it for a null
// value, so that both the C library and the system see it at once (TZ
// included).
void setEnvironmentVariable(const char *name, const char *value);

// Conversions between an instant and its calendar time in UTC, as the C
// library's timegm and gmtime_r make them.
std::time_t utcInstantOf(std::tm calendar);
std::tm utcCalendarOf(std::time_t instant);

// The log file when its configuration names none, before the date goes in:
// where the log has always gone, which hosts and their users look for.
#ifdef _WIN32
inline constexpr const char *unconfiguredLogFile = "C:\\DWLog.log";
#else
inline constexpr const char *unconfiguredLogFile = "/tmp/DWLog.log";
#endif

// The identifiers of this process and of the calling thread.
int currentProcessId();

// What makes this process's channel names its own among the test processes
// that share /tmp: its process id, and a word drawn once per process, as two
// processes in different pid namespaces (containers, CI runners) may have the
// same id. 17 characters at most, digits, letters and "-": a valid channel
// name part, well within the endpoint limits of both systems.
const std::string &channelTagOfProcess();

// A channel name of this test process: the name and the process's tag.
std::string uniqueChannel(const std::string &name);
long currentThreadId();

// Polls a condition until it holds or the time-out runs out. The default is a
// long while: the wait ends as soon as the condition holds, and a loaded
// machine may take many seconds to start a process.
bool eventually(const std::function<bool()> &condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Polls a condition until it holds, for as long as `progress` keeps changing:
// false only when nothing moved for `stall`. A watchdog for long runs, which
// a loaded machine slows down but never stops.
bool whileProgressing(const std::function<bool()> &condition,
                      const std::function<std::size_t()> &progress,
                      std::chrono::milliseconds stall = std::chrono::seconds(60));

// The time value of the local clock now, as a sender stamps it.
std::int64_t currentTimeValue();

// Whether the time value moved from `before` by 0 to `window` seconds until
// now. A step that compares time values with the clock is tried again when it
// did not: the month's end made it fall back (the value leaves the month out),
// or a stalled machine let the window pass.
bool timeValueHeld(std::int64_t before, std::int64_t window);

// The system call that a thread of a process (its main thread unless told)
// is blocked in, as /proc tells it: "running" or the call's number.
std::string blockingSystemCall(int pid, int thread = 0);

// Path of a helper program built from tests/helpers/NAME.cpp.
std::filesystem::path helperPath(const std::string &name);

} // namespace pellandra::test
