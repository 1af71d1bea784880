// A host program for the tests of a receiver's claim on its channel and of
// the results the exported calls leave behind:
//
//   claim_host receive CHANNEL TIMES [--thread] [--final print|end-thread|none] [--hold]
//       calls the receiver TIMES times (with --thread each call on a new
//       thread of the system, pthread_create or CreateThread, that then ends)
//       and prints "returned K result R" after each call; --hold keeps the
//       process alive afterwards until it is killed; with --final end-thread
//       the final function ends its thread (pthread_exit, ExitThread);
//       --wait-between FILE waits for FILE to exist before each further call;
//       --pause-between MILLISECONDS pauses that long before each further call,
//       on the same thread, so that its claim stays while it does not receive.
//       With --final none the suicide instruction ends the process, and an exit
//       handler prints "at exit result R". With --refuse-file-watches the
//       system refuses the process every inotify instance, or the host prints
//       "file watches not refused" and exits 3.
//   claim_host send CHANNEL COUNT INSTRUCTION [--tag T]
//       stamps and sends COUNT messages, as a host should: an envelope that
//       the sender refuses as stale is stamped again and sent again. Prints
//       "send K result R code C" for each; exits 0 when all were delivered.
//   claim_host send-bad CHANNEL too-large|stale|absent|long-time
//       sends one record that no receiver would take; prints "result R code C".
//
// Every outcome goes to standard output, one line each.
#include "PellandraIPC.h"
#include "helpers/HostSteps.h"
#include "helpers/HostThreads.h"
#include "helpers/RefusedFileWatches.h"
#include "support/StampedRecord.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using pellandra::test::printLine;
using pellandra::test::stampAndSend;
using Stamped = pellandra::test::StampedRecord;

void printFinal() {
    printLine("final function called");
}

void printResultAtExit() {
    printLine("at exit result " + std::to_string(PellandraMessage_GetLastResult()));
}

void endThreadFromFinal() {
    printLine("final function ends its thread");
    pellandra::test::endCurrentThread();
}

// Until the process is killed.
[[noreturn]] void holdForEver() {
    std::mutex never;
    std::condition_variable wake;
    std::unique_lock lock(never);
    while (true) {
        wake.wait(lock);
    }
}

int receive(int argc, char **argv) {
    const std::string channel = argv[2];
    const int times = std::atoi(argv[3]);
    bool onThread = false;
    bool hold = false;
    std::string waitFile;
    int pauseMilliseconds = 0;
    void (*final)() = printFinal;
    for (int index = 4; index < argc; ++index) {
        const std::string option = argv[index];
        if (option == "--thread") {
            onThread = true;
        } else if (option == "--hold") {
            hold = true;
        } else if (option == "--refuse-file-watches") {
            if (!pellandra::test::refuseFileWatches()) {
                printLine("file watches not refused");
                return 3;
            }
        } else if (option == "--wait-between" && index + 1 < argc) {
            waitFile = argv[++index];
        } else if (option == "--pause-between" && index + 1 < argc) {
            pauseMilliseconds = std::atoi(argv[++index]);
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
        while (call > 1 && !waitFile.empty() && !std::filesystem::exists(waitFile)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (call > 1 && pauseMilliseconds > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMilliseconds));
        }
        int result = -1;
        const auto receiveOnce = [&] {
            result = -2; // stays so when the final function ends the thread
            PellandraMessage_Receiver(channel.c_str(), final);
            result = PellandraMessage_GetLastResult();
        };
        if (onThread) {
            pellandra::test::runOnSystemThread(receiveOnce);
        } else {
            receiveOnce();
        }
        printLine("returned " + std::to_string(call) + " result " + std::to_string(result));
    }
    if (hold) {
        printLine("holding");
        holdForEver();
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
    return 2;
}
