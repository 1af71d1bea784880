// A host program for the tests of a receiver's claim on its channel and of
// the results the exported calls leave behind:
//
//   claim_host receive CHANNEL TIMES [--thread] [--final print|end-thread|none] [--hold]
//       calls the receiver TIMES times (each call on a new thread that then
//       ends, with --thread) and prints "returned K result R" after each call;
//       --hold keeps the process alive afterwards until it is killed;
//       --wait-between FILE waits for FILE to exist before each further call. With
//       --final none the suicide instruction ends the process, and an exit
//       handler prints "at exit result R".
//   claim_host send CHANNEL COUNT INSTRUCTION [--tag T]
//       stamps and sends COUNT messages, as a host should: an envelope that
//       the sender refuses as stale is stamped again and sent again. Prints
//       "send K result R code C" for each; exits 0 when all were delivered.
//   claim_host send-bad CHANNEL too-large|stale|absent|long-time
//       sends one record that no receiver would take; prints "result R code C".
//   claim_host fork-send CHANNEL
//       sends once, forks without exec, and sends once more from the child.
//   claim_host receive-fork CHANNEL
//       receives until a call returns, forks without exec, calls the receiver
//       in the child (which then exits), and receives once more in the parent.
//
// Every outcome goes to standard output, one line each.
#include "PellandraIPC.h"
#include "support/StampedRecord.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const pid_t hostProcess = getpid();

} // namespace

// A leak checker cannot stop the threads of a forked child's parent, which the
// child never had, and would wait for them: it checks the host alone.
extern "C" int __lsan_is_turned_off() {
    return getpid() != hostProcess ? 1 : 0;
}

namespace {

using Stamped = pellandra::test::StampedRecord;

void printLine(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void printFinal() {
    printLine("final function called");
}

void printResultAtExit() {
    printLine("at exit result " + std::to_string(PellandraMessage_GetLastResult()));
}

void endThreadFromFinal() {
    printLine("final function ends its thread");
    pthread_exit(nullptr);
}

// Sends as a host should; the result code of the last attempt.
int stampAndSend(const std::string &channel, const std::string &instruction,
                 const std::string &message, unsigned char &result) {
    while (true) {
        Stamped stamped;
        stamped.to = channel;
        stamped.instruction = instruction;
        stamped.message = message;
        if (!stamped.stamp()) {
            result = 0;
            return PellandraMessage_GetLastResult();
        }
        result = PellandraMessage_SendMessage(&stamped.record);
        const int code = PellandraMessage_GetLastResult();
        if (code != PELLANDRA_RESULT_ENVELOPE_STALE) {
            return code;
        }
    }
}

int receive(int argc, char **argv) {
    const std::string channel = argv[2];
    const int times = std::atoi(argv[3]);
    bool onThread = false;
    bool hold = false;
    std::string waitFile;
    void (*final)() = printFinal;
    for (int index = 4; index < argc; ++index) {
        const std::string option = argv[index];
        if (option == "--thread") {
            onThread = true;
        } else if (option == "--hold") {
            hold = true;
        } else if (option == "--wait-between" && index + 1 < argc) {
            waitFile = argv[++index];
        } else if (option == "--final" && index + 1 < argc) {
            const std::string mode = argv[++index];
            final = mode == "end-thread" ? endThreadFromFinal
                    : mode == "none"     ? nullptr
                                         : printFinal;
            if (final == nullptr) {
                std::atexit(printResultAtExit);
            }
        } else {
            return 2;
        }
    }
    for (int call = 1; call <= times; ++call) {
        while (call > 1 && !waitFile.empty() && access(waitFile.c_str(), F_OK) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        int result = -1;
        const auto receiveOnce = [&] {
            result = -2; // stays so when the final function ends the thread
            PellandraMessage_Receiver(channel.c_str(), final);
            result = PellandraMessage_GetLastResult();
        };
        if (onThread) {
            std::thread(receiveOnce).join();
        } else {
            receiveOnce();
        }
        printLine("returned " + std::to_string(call) + " result " + std::to_string(result));
    }
    if (hold) {
        printLine("holding");
        while (true) {
            pause();
        }
    }
    return 0;
}

int send(int argc, char **argv) {
    const std::string channel = argv[2];
    const int count = std::atoi(argv[3]);
    const std::string instruction = argv[4];
    std::string tag;
    for (int index = 5; index < argc; ++index) {
        const std::string option = argv[index];
        if (option == "--tag" && index + 1 < argc) {
            tag = argv[++index];
        } else {
            return 2;
        }
    }
    int delivered = 0;
    for (int index = 0; index < count; ++index) {
        unsigned char result = 0;
        const int code =
            stampAndSend(channel, instruction, tag + "#" + std::to_string(index), result);
        printLine("send " + std::to_string(index) + " result " + std::to_string(result) + " code " +
                  std::to_string(code));
        delivered += result;
    }
    printLine("delivered " + std::to_string(delivered) + " of " + std::to_string(count));
    return delivered == count ? 0 : 1;
}

int sendBad(const std::string &channel, const std::string &kind) {
    Stamped stamped;
    stamped.to = channel;
    stamped.instruction = "Note";
    stamped.message = kind == "too-large" ? std::string(4000, 'm') : kind;
    // Stamped ten seconds ago: the digest matches, the freshness does not.
    if (!stamped.stamp(kind == "stale" ? -10 : 0)) {
        return 3;
    }
    std::string longPiece(600, 'a');
    if (kind == "absent") {
        stamped.record.Message = nullptr;
    } else if (kind == "long-time") {
        stamped.record.TimeValue4 = longPiece.data();
    }
    const unsigned char result = PellandraMessage_SendMessage(&stamped.record);
    printLine("result " + std::to_string(result) + " code " +
              std::to_string(PellandraMessage_GetLastResult()));
    return 0;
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
    if (argc < 3) {
        return 2;
    }
    const std::string command = argv[1];
    if (command == "receive" && argc >= 4) {
        return receive(argc, argv);
    }
    if (command == "send" && argc >= 5) {
        return send(argc, argv);
    }
    if (command == "send-bad" && argc == 4) {
        return sendBad(argv[2], argv[3]);
    }
    if (command == "receive-fork") {
        return receiveAndFork(argv[2]);
    }
    if (command == "fork-send") {
        return forkSend(argv[2]);
    }
    return 2;
}
