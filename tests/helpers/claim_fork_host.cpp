// A host program for the tests of a receiver's claim in a process that forks
// without exec:
//
//   claim_fork_host fork-send CHANNEL
//       sends once, forks without exec, and sends once more from the child.
//   claim_fork_host receive-fork CHANNEL
//       receives until a call returns, forks without exec, calls the receiver
//       in the child (which then exits), and receives once more in the parent.
//
// Every outcome goes to standard output, one line each.
#include "PellandraIPC.h"
#include "helpers/HostSteps.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

const pid_t hostProcess = getpid();

} // namespace

// A leak checker cannot stop the threads of a forked child's parent, which the
// child never had, and would wait for them: it checks the host alone.
extern "C" int __lsan_is_turned_off() {
    return getpid() != hostProcess ? 1 : 0;
}

namespace {

using pellandra::test::printLine;
using pellandra::test::stampAndSend;

void printFinal() {
    printLine("final function called");
}

void reportChild(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) {
        printLine("child killed by signal " + std::to_string(WTERMSIG(status)));
    } else {
        printLine("child exited " + std::to_string(WEXITSTATUS(status)));
    }
}

int forkSend(const std::string &channel) {
    unsigned char result = 0;
    int code = stampAndSend(channel, "Note", "parent", result);
    printLine("parent result " + std::to_string(result) + " code " + std::to_string(code));
    const pid_t child = fork();
    if (child == 0) {
        code = stampAndSend(channel, "Note", "child", result);
        printLine("child result " + std::to_string(result) + " code " + std::to_string(code));
        std::exit(0); // with the exit handlers and thread-local objects of a host
    }
    reportChild(child);
    return 0;
}

int receiveAndFork(const std::string &channel) {
    PellandraMessage_Receiver(channel.c_str(), printFinal);
    printLine("parent returned result " + std::to_string(PellandraMessage_GetLastResult()));
    const pid_t child = fork();
    if (child == 0) {
        // The child inherits the thread's claim; neither may touch the transport.
        PellandraMessage_Receiver(channel.c_str(), printFinal);
        printLine("child returned result " + std::to_string(PellandraMessage_GetLastResult()));
        std::exit(0);
    }
    reportChild(child);
    PellandraMessage_Receiver(channel.c_str(), printFinal);
    printLine("parent returned result " + std::to_string(PellandraMessage_GetLastResult()));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        return 2;
    }
    const std::string command = argv[1];
    if (command == "receive-fork") {
        return receiveAndFork(argv[2]);
    }
    if (command == "fork-send") {
        return forkSend(argv[2]);
    }
    return 2;
}
