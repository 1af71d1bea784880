// Temporary folders, the environment and child processes on POSIX.
#include "support/TestSupport.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs the shared fixtures on POSIX calls: mkdtemp makes the folders, fork and execve start the
// children, and /proc shows what a thread waits in. A child writes its output to two files in the
// folder that its ChildProcess object owns. wait() and running() both reap the child through
// waitpid and store the result in status_, which the destructor and kill() then rely on.
extern char **environ;

namespace pellandra::test {

TemporaryDirectory::TemporaryDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pellandra-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so afterwards the pattern itself is the name
    // of the new folder.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

ChildProcess::ChildProcess(const std::filesystem::path &program,
                           const std::vector<std::string> &arguments, const Options &options) {
    std::map<std::string, std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        auto equals = text.find('=');
        if (equals != std::string::npos) {
            environment[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    // Names are removed before the additions, so a name in both options ends up set.
    for (const auto &name : options.unsetEnvironment) {
        environment.erase(name);
    }
    for (const auto &[name, value] : options.environment) {
        environment[name] = value;
    }
    std::vector<std::string> environmentTexts;
    for (const auto &[name, value] : environment) {
        environmentTexts.push_back(name + "=" + value);
    }
    std::vector<std::string> argumentTexts{program.string()};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());

    // These pointers lead into the strings of the two text vectors, which must stay unchanged
    // until execve. Both lists end with the null pointer that it looks for.
    std::vector<char *> argv;
    for (auto &text : argumentTexts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (auto &text : environmentTexts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    // The strings are built before the fork: in the child of a process with several threads, an
    // allocation could wait forever for a lock whose owner does not exist there.
    const std::string outPath = (outputs_ / "stdout").string();
    const std::string errPath = (outputs_ / "stderr").string();
    const std::string workingDirectory =
        options.workingDirectory ? options.workingDirectory->string() : std::string();

    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) {
            // _exit skips the exit handlers and stream buffers copied from the parent. The caller
            // sees a failed setup as exit code 126 and a failed execve as 127, not as an
            // exception.
            _exit(126);
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) {
            _exit(126);
        }
        // This comes after chdir, so a relative program path is looked up from the new working
        // directory.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        // Reaps the child so that no zombie stays, before outputs_ goes with its folder after this
        // body.
        wait(std::chrono::seconds(10));
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) {
        return status_;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        // WNOHANG returns 0 at once while the child runs, so even a zero time-out checks one time.
        pid_t result = waitpid(pid_, &status, WNOHANG);
        if (result == pid_) {
            status_ = status;
            return status_;
        }
        if (result < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool ChildProcess::running() {
    if (status_) {
        return false;
    }
    int status = 0;
    pid_t result = waitpid(pid_, &status, WNOHANG);
    if (result == pid_) {
        status_ = status;
        return false;
    }
    // Zero also covers a stopped child, as WUNTRACED is not asked for; an error counts as not
    // running.
    return result == 0;
}

void ChildProcess::kill(int signal) {
    // Once the child is reaped, the system may give its id to another process, which the signal
    // would then hit.
    if (!status_) {
        ::kill(pid_, signal);
    }
}

bool exitedWith(int status, int code) {
    // The raw status packs the code with other bits (exit code 1 is 256 on Linux), so it cannot be
    // compared directly.
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}
bool killedBy(int status, int signal) {
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

void setEnvironmentVariable(const char *name, const char *value) {
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
    ::tzset();
}

std::time_t utcInstantOf(std::tm calendar) {
    return ::timegm(&calendar);
}

std::tm utcCalendarOf(std::time_t instant) {
    std::tm calendar{};
    ::gmtime_r(&instant, &calendar);
    return calendar;
}

int currentProcessId() {
    return static_cast<int>(::getpid());
}

long currentThreadId() {
    return static_cast<long>(::gettid());
}

// Linux tells what a thread waits in under /proc.
std::string blockingSystemCall(int pid, int thread) {
    // The main thread's id equals the process id, so pid 42 alone reads /proc/42/task/42/syscall.
    // A file that cannot be read gives an empty text.
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" +
                     std::to_string(thread != 0 ? thread : pid) + "/syscall");
    std::string number;
    in >> number;
    return number;
}

bool giveToAnotherAccount(const std::filesystem::path &path) {
    // lchown changes a symbolic link itself, not its target.
    return ::geteuid() == 0 && ::lchown(path.c_str(), 65534, 65534) == 0;
}

} // namespace pellandra::test
