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
//   move:FROM:TO             renames FROM to TO             -> "move ok|errno N"
//   clear:FOLDER             removes every file in FOLDER   -> "clear ok"
//   child-holds:NAME         a forked child takes NAME and holds it until this
//                            process ends -> "child-holds None|TimedOut|..."
//   leave-unused:PREFIX:N    N lock files that no handle holds, copies of the file of
//                            the lock PREFIX_template -> "leave-unused ok|failed"
//   take-each:PREFIX:N       take:PREFIX_i for i from 0 to N-1 -> "take-each ok|failed"
//   count:FOLDER:TEXT        the files in FOLDER whose names hold TEXT -> "count N"
#include "PellandraIPC/Receipts.h"
#include "Tool/NamedLock.h"
#include "platform/platform.h"
#include "platform/posix/named_mutex_store.h"

#include "LockFailureName.h"
#include "LogSwitchedOn.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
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

void take(const std::string &name) {
    pellandra::LockAttempt attempt = pellandra::takeLock(pellandra::platform::utf8ToUtf16(name), 0);
    if (attempt.handle) {
        attempt.handle->release();
    }
    std::string line = std::string("take ") + pellandra::test::lockFailureName(attempt.failure);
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

void move(const std::string &from, const std::string &to) {
    say(::rename(from.c_str(), to.c_str()) == 0 ? "move ok"
                                                : "move errno " + std::to_string(errno));
}

void clear(const std::string &folder) {
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        std::filesystem::remove(entry.path());
    }
    say("clear ok");
}

// The child stays until the probe ends: it dies with its parent.
void childHolds(const std::string &name) {
    int told[2];
    if (::pipe(told) != 0) {
        say("child-holds failed");
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(told[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        pellandra::LockAttempt attempt =
            pellandra::takeLock(pellandra::platform::utf8ToUtf16(name), 0);
        const char answer = static_cast<char>('0' + static_cast<int>(attempt.failure));
        if (::write(told[1], &answer, 1) != 1) {
            ::_exit(1);
        }
        ::pause();
        ::_exit(0);
    }
    ::close(told[1]);
    char answer = 0;
    const bool heard = child > 0 && ::read(told[0], &answer, 1) == 1;
    ::close(told[0]);
    say(std::string("child-holds ") +
        (heard ? pellandra::test::lockFailureName(static_cast<pellandra::LockFailure>(answer - '0'))
               : "failed"));
}

// Copies of the file of a lock that no handle holds, under names of lock
// files of their own: what processes that used a channel once leave.
void leaveUnused(const std::string &prefix, int count) {
    pellandra::LockAttempt attempt =
        pellandra::takeLock(pellandra::platform::utf8ToUtf16(prefix + "_template"), 0);
    const std::optional<std::string> folder = pellandra::platform::posix::namedMutexDirectory();
    const std::optional<std::string> file = pellandra::platform::posix::namedMutexFileName(
        *pellandra::getCurrentUserName() + u"_" + pellandra::platform::utf8ToUtf16(prefix) +
            u"_template",
        pellandra::lockObjectFingerprint);
    if (!attempt.handle || !attempt.handle->release() || !folder || !file) {
        say("leave-unused failed");
        return;
    }
    const std::filesystem::path from = *folder + "/" + *file;
    for (int index = 0; index < count; ++index) {
        std::error_code failed;
        std::filesystem::copy_file(from, from.string() + "_" + std::to_string(index), failed);
        if (failed) {
            say("leave-unused failed");
            return;
        }
    }
    say("leave-unused ok");
}

void takeEach(const std::string &prefix, int count) {
    for (int index = 0; index < count; ++index) {
        pellandra::LockAttempt attempt = pellandra::takeLock(
            pellandra::platform::utf8ToUtf16(prefix + "_" + std::to_string(index)), 0);
        if (!attempt.handle || !attempt.handle->release()) {
            say("take-each failed");
            return;
        }
    }
    say("take-each ok");
}

void count(const std::string &folder, const std::string &text) {
    int found = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().find(text) != std::string::npos) {
            ++found;
        }
    }
    say("count " + std::to_string(found));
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
        } else if (verb == "move" && step.size() == 3) {
            move(step[1], step[2]);
        } else if (verb == "clear" && step.size() == 2) {
            clear(step[1]);
        } else if (verb == "child-holds" && step.size() == 2) {
            childHolds(step[1]);
        } else if (verb == "leave-unused" && step.size() == 3) {
            leaveUnused(step[1], std::stoi(step[2]));
        } else if (verb == "take-each" && step.size() == 3) {
            takeEach(step[1], std::stoi(step[2]));
        } else if (verb == "count" && step.size() == 3) {
            count(step[1], step[2]);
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
