// Starts a program as another account, the way a host of another user runs:
//
//   run_as UID GID UMASK PROGRAM [ARGUMENTS...]
//
// It must start as root. It drops every supplementary group, takes the group
// and the user (real, effective and saved), sets the file mode mask and
// replaces itself by the program. Exit status 126 when the account cannot be
// taken, 127 when the program cannot be started.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: run_as UID GID UMASK PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    const auto uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    const auto gid = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
    const auto mask = static_cast<mode_t>(std::strtoul(argv[3], nullptr, 8));
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
        std::fprintf(stderr, "run_as: cannot become %u:%u: %s\n", static_cast<unsigned>(uid),
                     static_cast<unsigned>(gid), std::strerror(errno));
        return 126;
    }
    // Root must be out of reach for good.
    if (uid != 0 && (::setuid(0) == 0 || ::geteuid() == 0)) {
        std::fprintf(stderr, "run_as: root could be taken back\n");
        return 126;
    }
    ::umask(mask);
    ::execv(argv[4], argv + 4);
    std::fprintf(stderr, "run_as: cannot start %s: %s\n", argv[4], std::strerror(errno));
    return 127;
}
