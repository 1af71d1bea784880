// A Windows host of PellandraIPC.dll (loaded with LoadLibraryW, as
// win32_dll_host does) whose threads end while they hold a receiver's claim
// or have just sent, and that exits while a claim is alive:
//
//   win32_dll_claim_host rounds CHANNEL ROUNDS std|win32
//       ROUNDS receivers of the channel one after another, each on a new
//       thread (std::thread or CreateThread) that ends after its call
//       returned; prints "returned K result R" once round K's thread has
//       ended. Exits 0 when every call returned on the sleep instruction.
//   win32_dll_claim_host exit CHANNEL GO_FILE return|exit-process STEP...
//       runs the steps, prints "steps done", waits for GO_FILE to exist,
//       prints "exiting" and ends the process with exit code 7: by returning
//       from main, or with ExitProcess. The steps:
//         main     receive on the main thread until the call returns
//         thread   receive on a new thread until the call returns; the thread ends
//         kept     receive on a new thread until the call returns; the thread
//                  lives on, holding its claim, until the process ends
//         waiting  receive on a new thread, which still waits when the process ends
//       Each step that returns prints "returned STEP result R".
//   win32_dll_claim_host send-threads CHANNEL COUNT std|win32
//       sends COUNT notes "t#K", each from a new thread that ends after its
//       send, then one note "main#0" from the main thread; prints
//       "send K result R code C" and "main result R code C". Exits 0 when
//       all were delivered.
//
// While it runs, a thread of its own allocates and frees heap memory, so that
// memory that the library frees at a thread's end and still uses is soon
// handed out again. Exit status 2 for bad arguments, 3 without the library.
#include "PellandraIPC.h"
#include "helpers/HostThreads.h"
#include "helpers/LoadedLibrary.h"
#include "support/StampedRecord.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using pellandra::test::LoadedLibrary;

constexpr int exitCode = 7;

void printLine(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Allocates, fills and frees blocks of many sizes until it is stopped.
class HeapChurn {
  public:
    HeapChurn() : thread_([this] { churn(); }) {}
    ~HeapChurn() { stop(); }
    HeapChurn(const HeapChurn &) = delete;
    HeapChurn &operator=(const HeapChurn &) = delete;

    void stop() {
        stopping_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    void churn() {
        std::minstd_rand random(12345);
        std::vector<std::unique_ptr<char[]>> blocks(256);
        while (!stopping_.load()) {
            const std::size_t slot = random() % blocks.size();
            const std::size_t size = 8 + random() % 2048;
            blocks[slot] = std::make_unique<char[]>(size);
            std::memset(blocks[slot].get(), static_cast<int>(slot), size);
        }
    }

    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Runs the body on a new thread of the kind named and waits until it has ended.
bool runOnNewThread(const std::string &kind, const std::function<void()> &body) {
    if (kind == "std") {
        std::thread(body).join();
        return true;
    }
    if (kind == "win32") {
        pellandra::test::runOnSystemThread(body);
        return true;
    }
    return false;
}

int receiveInRounds(const LoadedLibrary &library, const std::string &channel, int rounds,
                    const std::string &kind) {
    HeapChurn churn;
    int returnedOnSleep = 0;
    for (int round = 1; round <= rounds; ++round) {
        int result = -1;
        const bool ran = runOnNewThread(kind, [&] {
            library.receiver(channel.c_str(), nullptr);
            result = library.getLastResult();
        });
        if (!ran) {
            return 2;
        }
        printLine("returned " + std::to_string(round) + " result " + std::to_string(result));
        returnedOnSleep += result == PELLANDRA_RESULT_RETURNED_ON_SLEEP ? 1 : 0;
    }
    churn.stop();
    return returnedOnSleep == rounds ? 0 : 1;
}

// Sends one note as a host should: stamped again while the sender finds it stale.
void sendNote(const LoadedLibrary &library, const std::string &channel, const std::string &text,
              unsigned char &result, int &code) {
    do {
        pellandra::test::StampedRecord stamped;
        stamped.from = "dll";
        stamped.to = channel;
        stamped.instruction = "Note";
        stamped.message = text;
        if (!library.stamp(stamped)) {
            result = 0;
            code = library.getLastResult();
            return;
        }
        result = library.sendMessage(&stamped.record);
        code = library.getLastResult();
    } while (code == PELLANDRA_RESULT_ENVELOPE_STALE);
}

int sendFromThreads(const LoadedLibrary &library, const std::string &channel, int count,
                    const std::string &kind) {
    HeapChurn churn;
    int delivered = 0;
    for (int index = 0; index < count; ++index) {
        unsigned char result = 0;
        int code = -1;
        if (!runOnNewThread(kind, [&] {
                sendNote(library, channel, "t#" + std::to_string(index), result, code);
            })) {
            return 2;
        }
        printLine("send " + std::to_string(index) + " result " + std::to_string(result) + " code " +
                  std::to_string(code));
        delivered += result;
    }
    unsigned char result = 0;
    int code = -1;
    sendNote(library, channel, "main#0", result, code);
    printLine("main result " + std::to_string(result) + " code " + std::to_string(code));
    delivered += result;
    churn.stop();
    return delivered == count + 1 ? 0 : 1;
}

// A thread that never ends by itself: the process ends it.
void parkForEver() {
    ::Sleep(INFINITE);
}

int exitWithClaims(const LoadedLibrary &library, const std::string &channel,
                   const std::filesystem::path &goFile, const std::string &how,
                   const std::vector<std::string> &steps) {
    if (how != "return" && how != "exit-process") {
        return 2;
    }
    HeapChurn churn;
    const auto receive = [&library, channel](const std::string &step) {
        library.receiver(channel.c_str(), nullptr);
        printLine("returned " + step + " result " + std::to_string(library.getLastResult()));
    };
    for (const std::string &step : steps) {
        if (step == "main") {
            receive(step);
        } else if (step == "thread") {
            std::thread(receive, step).join();
        } else if (step == "kept") {
            std::atomic<bool> returned{false};
            std::thread([&] {
                receive("kept");
                returned.store(true);
                parkForEver();
            }).detach();
            while (!returned.load()) {
                ::Sleep(5);
            }
        } else if (step == "waiting") {
            std::thread(receive, step).detach();
        } else {
            return 2;
        }
    }
    printLine("steps done");
    while (!std::filesystem::exists(goFile)) {
        ::Sleep(5);
    }
    churn.stop();
    printLine("exiting");
    if (how == "exit-process") {
        ::ExitProcess(exitCode);
    }
    return exitCode;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        return 2;
    }
    LoadedLibrary library;
    if (!library.load()) {
        printLine("no library");
        return 3;
    }
    const std::string command = argv[1];
    const std::string channel = argv[2];
    if (command == "rounds" && argc == 5) {
        return receiveInRounds(library, channel, std::atoi(argv[3]), argv[4]);
    }
    if (command == "send-threads" && argc == 5) {
        return sendFromThreads(library, channel, std::atoi(argv[3]), argv[4]);
    }
    if (command == "exit" && argc >= 6) {
        return exitWithClaims(library, channel, argv[3], argv[4],
                              std::vector<std::string>(argv + 5, argv + argc));
    }
    return 2;
}
