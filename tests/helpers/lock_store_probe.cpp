// Puts the store of lock files into a state that a full disk or another user
// can bring about, in a mount namespace of its own so that the system's
// /dev/shm and /tmp are never touched, then takes locks there. It must start as
// root. Each step on the command line runs in order and reports on a line of
// its standard output:
//
//   private-store:OPTIONS    a fresh tmpfs (mount OPTIONS) over /dev/shm and another
//                            over /tmp, seen by this process only
//                            -> "private-store ok|unsupported errno N"
//   shm-read-only            /dev/shm made read-only         -> "shm-read-only ok|errno N"
//   fill-space:FOLDER        a file in FOLDER grows until no space is left -> "fill-space ok"
//   fill-inodes:FOLDER       empty files in FOLDER until no inode is left  -> "fill-inodes ok"
//   made-by:UID:PATH:MODE    a child that runs as UID makes the folder PATH with MODE
//                            (octal) -> "made-by ok|failed"
//   link-by:UID:PATH:TARGET  a child that runs as UID makes PATH a symbolic link to
//                            TARGET -> "link-by ok|failed"
//   as-uid:N                 become user N (and group N) for good -> "as-uid ok|errno N"
//   log:FILE                 the log switched on into FILE  -> "log ok"
//   take:NAME                takeLock(NAME, 0), given back when taken
//                            -> "take None|TimedOut|Abandoned|Unavailable: REASON"
//   board:CHANNEL            opens the channel's receipt board and writes a claim on it
//                            -> "board ok|Unavailable: REASON"
//   print-log:FILE           the lines of FILE, each as "log: LINE"
#include "PellandraIPC/Receipts.h"
#include "Tool/NamedLock.h"
#include "platform/platform.h"

#include "LogSwitchedOn.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

void say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::vector<std::string> fields(const std::string &text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) {
            return parts;
        }
        start = colon + 1;
    }
}

bool becomeUser(uid_t uid) {
    const gid_t gid = static_cast<gid_t>(uid);
    return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
           ::setresuid(uid, uid, uid) == 0;
}

bool privateStore(const std::string &options) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        say("private-store unsupported errno " + std::to_string(errno));
        return false;
    }
    const std::string withMode = "mode=1777" + (options.empty() ? "" : "," + options);
    for (const char *folder : {"/dev/shm", "/tmp"}) {
        if (::mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, withMode.c_str()) != 0) {
            say("private-store unsupported errno " + std::to_string(errno));
            return false;
        }
    }
    say("private-store ok");
    return true;
}

void fillSpace(const std::string &folder) {
    const int file = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::vector<char> block(4096, 'x');
    while (file >= 0 && ::write(file, block.data(), block.size()) > 0) {
    }
    if (file >= 0) {
        ::close(file);
    }
    say("fill-space ok");
}

void fillInodes(const std::string &folder) {
    for (int index = 0;; ++index) {
        const int file = ::open((folder + "/inode-" + std::to_string(index)).c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (file < 0) {
            break;
        }
        ::close(file);
    }
    say("fill-inodes ok");
}

// Runs the making in a child of another user, which ends right after.
template <typename Make> void asAnotherUser(const std::string &step, uid_t uid, Make make) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(becomeUser(uid) && make() ? 0 : 1);
    }
    int status = 0;
    const bool made = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                      WEXITSTATUS(status) == 0;
    say(step + (made ? " ok" : " failed"));
}

const char *failureName(pellandra::LockFailure failure) {
    switch (failure) {
    case pellandra::LockFailure::None:
        return "None";
    case pellandra::LockFailure::TimedOut:
        return "TimedOut";
    case pellandra::LockFailure::Abandoned:
        return "Abandoned";
    case pellandra::LockFailure::Unavailable:
        return "Unavailable";
    }
    return "?";
}

void take(const std::string &name) {
    pellandra::LockAttempt attempt = pellandra::takeLock(pellandra::platform::utf8ToUtf16(name), 0);
    if (attempt.handle) {
        attempt.handle->release();
    }
    std::string line = std::string("take ") + failureName(attempt.failure);
    if (attempt.failure == pellandra::LockFailure::Unavailable) {
        line += ": " + attempt.reason;
    }
    say(line);
}

// A board's room is reserved as it is made: writing into it never faults.
void board(const std::string &channel) {
    std::string reason;
    std::optional<pellandra::ReceiptBoard> opened =
        pellandra::ReceiptBoard::open(channel.c_str(), reason);
    if (!opened) {
        say("board Unavailable: " + reason);
        return;
    }
    opened->announceClaim();
    opened->endClaim();
    say("board ok");
}

} // namespace

int main(int argc, char **argv) {
    for (int index = 1; index < argc; ++index) {
        const std::vector<std::string> step = fields(argv[index]);
        const std::string &verb = step[0];
        if (verb == "private-store" && step.size() == 2) {
            if (!privateStore(step[1])) {
                return 3;
            }
        } else if (verb == "shm-read-only") {
            const bool done = ::mount(nullptr, "/dev/shm", nullptr,
                                      MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
            say(done ? "shm-read-only ok" : "shm-read-only errno " + std::to_string(errno));
        } else if (verb == "fill-space" && step.size() == 2) {
            fillSpace(step[1]);
        } else if (verb == "fill-inodes" && step.size() == 2) {
            fillInodes(step[1]);
        } else if (verb == "made-by" && step.size() == 4) {
            const auto mode = static_cast<mode_t>(std::strtoul(step[3].c_str(), nullptr, 8));
            asAnotherUser("made-by", static_cast<uid_t>(std::stoul(step[1])), [&] {
                return ::mkdir(step[2].c_str(), mode) == 0 && ::chmod(step[2].c_str(), mode) == 0;
            });
        } else if (verb == "link-by" && step.size() == 4) {
            asAnotherUser("link-by", static_cast<uid_t>(std::stoul(step[1])),
                          [&] { return ::symlink(step[3].c_str(), step[2].c_str()) == 0; });
        } else if (verb == "as-uid" && step.size() == 2) {
            const bool done = becomeUser(static_cast<uid_t>(std::stoul(step[1])));
            say(done ? "as-uid ok" : "as-uid errno " + std::to_string(errno));
        } else if (verb == "log" && step.size() == 2) {
            pellandra::test::switchLogOnInto(step[1].c_str());
            say("log ok");
        } else if (verb == "take" && step.size() == 2) {
            take(step[1]);
        } else if (verb == "board" && step.size() == 2) {
            board(step[1]);
        } else if (verb == "print-log" && step.size() == 2) {
            std::ifstream log(step[1]);
            for (std::string line; std::getline(log, line);) {
                say("log: " + line);
            }
        } else {
            std::fprintf(stderr, "lock_store_probe: unknown step %s\n", argv[index]);
            return 2;
        }
    }
    return 0;
}
