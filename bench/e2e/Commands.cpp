/*
 * Finds a program by name and runs a program once under a clock, so that whole commands can be
 * measured from outside. findProgram turns a bare name into a path, and timeCommand takes a path,
 * builds the child's arguments and environment, spawns it and blocks until it is reaped. The two
 * share no state, and timeCommand does not search the PATH, so a bare name has to go through
 * findProgram first.
 */
#include "Commands.h"

#include "Figures.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace pellandra::bench {

namespace fs = std::filesystem;

std::optional<fs::path> findProgram(const std::string &name) {
    const char *path = std::getenv("PATH");
    // /usr/bin is searched last, and also when PATH is unset. A PATH of "/a::/b" is tried as /a,
    // /b, /usr/bin, the empty entry being skipped.
    std::istringstream folders(std::string(path != nullptr ? path : "") + ":/usr/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty()) {
            continue;
        }
        const fs::path candidate = fs::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

CommandTime timeCommand(const fs::path &program, const std::vector<std::string> &arguments,
                        const std::map<std::string, std::string> &environment) {
    // Everything is made before the clock starts: the spawn alone is timed.
    std::vector<std::string> environmentTexts;
    // An inherited entry whose name is also in `environment` is left out, so the child does not
    // see two values for one name.
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (environment.count(text.substr(0, text.find('='))) == 0) {
            environmentTexts.push_back(text);
        }
    }
    for (const auto &[name, value] : environment) {
        environmentTexts.push_back(name + "=" + value);
    }
    std::vector<std::string> argumentTexts{program.string()};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    // argv and envp point into the strings of the two text vectors, so those must be complete
    // before this point and stay unchanged until the spawn.
    std::vector<char *> argv;
    for (std::string &text : argumentTexts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (std::string &text : environmentTexts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int stream : {0, 1, 2}) {
        posix_spawn_file_actions_addopen(&actions, stream, "/dev/null",
                                         stream == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    CommandTime time;
    const std::int64_t started = monotonicNanoseconds();
    pid_t child = -1;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    int status = 0;
    if (spawned == 0) {
        // A signal can interrupt the wait; without the retry the child would stay unreaped and the
        // time would be cut short.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    time.wallNanoseconds = monotonicNanoseconds() - started;
    posix_spawn_file_actions_destroy(&actions);
    time.succeeded = spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return time;
}

} // namespace pellandra::bench
