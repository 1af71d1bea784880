// A host program for the tests of a channel handed from one receiver to the
// next:
//
//   handover_host receive CHANNEL AT_ONCE
//       keeps AT_ONCE receiver threads on the channel, each of which calls the
//       receiver once and ends; a new thread replaces each one that ended, so
//       that one waits for the channel while another holds it. Prints
//       "returned N result R" as the N-th call returns; runs until killed.
//   handover_host exit-slowly CHANNEL MILLISECONDS [--exit-mode]
//       calls the receiver once on the initial thread, then ends the process,
//       whose exit handlers take MILLISECONDS: after the sleep instruction by
//       returning from main, with --exit-mode through the suicide instruction
//       without a final function. Prints "returned result R" (not in the exit
//       mode) and "exit handlers run".
//
// It uses nothing but the public header and the standard library, so that it
// runs as it is on every system.
#include "PellandraIPC.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

void printLine(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int receiveInTurns(const std::string &channel, int atOnce) {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
    int returned = 0;
    while (true) {
        std::unique_lock<std::mutex> lock(mutex);
        ended.wait(lock, [&] { return running < atOnce; });
        ++running;
        std::thread([&] {
            PellandraMessage_Receiver(channel.c_str(), nullptr);
            const int result = PellandraMessage_GetLastResult();
            const std::lock_guard<std::mutex> guard(mutex);
            printLine("returned " + std::to_string(++returned) + " result " +
                      std::to_string(result));
            --running;
            ended.notify_one();
        }).detach();
    }
}

int exitHandlerMilliseconds = 0;

void slowExitHandler() {
    printLine("exit handlers run");
    std::this_thread::sleep_for(std::chrono::milliseconds(exitHandlerMilliseconds));
}

int receiveAndExitSlowly(const std::string &channel, int milliseconds, bool exitMode) {
    exitHandlerMilliseconds = milliseconds;
    std::atexit(slowExitHandler);
    PellandraMessage_Receiver(channel.c_str(), nullptr);
    if (exitMode) {
        return 3; // the suicide instruction should have ended the process
    }
    printLine("returned result " + std::to_string(PellandraMessage_GetLastResult()));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        return 2;
    }
    const std::string command = argv[1];
    const std::string channel = argv[2];
    const int number = std::atoi(argv[3]);
    if (command == "receive" && argc == 4 && number > 0) {
        return receiveInTurns(channel, number);
    }
    if (command == "exit-slowly") {
        const bool exitMode = argc == 5 && std::string(argv[4]) == "--exit-mode";
        return receiveAndExitSlowly(channel, number, exitMode);
    }
    return 2;
}
