// A host program for the exchange tests: it sends, receives or holds the
// locks of a channel, as one process of its own.
//
//   exchange_host receive CHANNEL final|exit|again
//   exchange_host send CHANNEL COUNT INSTRUCTION MESSAGE [--offset S] [--tamper] [--from F]
//                                                       [--tag T] [--linger MS] [--absent TEXT]
//                                  (--absent From|Message: that text of the stamped record is
//                                   absent when it is sent)
//   exchange_host send-threads CHANNEL THREADS COUNT INSTRUCTION MESSAGE
//                                  (each thread K sends COUNT messages MESSAGE tK#N)
//   exchange_host hold CHANNEL exist|exist+ready
//   exchange_host receive-loop CHANNEL
//   exchange_host receive-threads CHANNEL
//                                  (receiver calls again and again, on the same thread or each
//                                   on a thread of its own, until the suicide instruction)
//   exchange_host null
//
// Every outcome goes to standard output, one line each.
#include "PellandraIPC.h"
#include "support/StampedRecord.h"

#include "Tool/NamedLock.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Whether a host stamps the record again and sends again: its envelope went
// stale before it was sent, or before the receiver took it, which then never
// acts on it.
bool sendAgain(int result) {
    return result == PELLANDRA_RESULT_ENVELOPE_STALE || result == PELLANDRA_RESULT_NOT_RECEIVED;
}

int finalCalls = 0;

void onFinal() {
    ++finalCalls;
    std::printf("final function called\n");
    std::fflush(stdout);
}

int receive(const char *channel, const std::string &mode) {
    if (mode == "final") {
        PellandraMessage_Receiver(channel, onFinal);
        std::printf("returned final=%d\n", finalCalls);
    } else if (mode == "exit") {
        PellandraMessage_Receiver(channel, nullptr);
        std::printf("returned\n");
    } else if (mode == "again") {
        PellandraMessage_Receiver(channel, onFinal);
        std::printf("returned 1\n");
        std::fflush(stdout);
        PellandraMessage_Receiver(channel, onFinal);
        std::printf("returned 2\n");
    } else {
        return 2;
    }
    std::fflush(stdout);
    return 0;
}

// Calls the receiver again and again until the suicide instruction calls the
// final function: on the same thread, or each call on a new thread that ends
// after the call returns, so that the receiver's socket closes while senders
// go on connecting.
int receiveAgainAndAgain(const char *channel, bool newThreadEachCall) {
    static bool stop = false;
    const auto call = [channel] { PellandraMessage_Receiver(channel, [] { stop = true; }); };
    for (int calls = 1; !stop; ++calls) {
        if (newThreadEachCall) {
            std::thread(call).join();
        } else {
            call();
        }
        std::printf("returned %d\n", calls);
        std::fflush(stdout);
    }
    std::printf("final function called\n");
    std::fflush(stdout);
    return 0;
}

using Stamped = pellandra::test::StampedRecord;

int send(int argc, char **argv) {
    if (argc < 6) {
        return 2;
    }
    const std::string channel = argv[2];
    const int count = std::atoi(argv[3]);
    const std::string instruction = argv[4];
    const std::string message = argv[5];
    long long offset = 0;
    bool tamper = false;
    std::string from = "app";
    std::string tag;
    int lingerMilliseconds = 0;
    std::string absent;
    for (int index = 6; index < argc; ++index) {
        const std::string option = argv[index];
        if (option == "--offset" && index + 1 < argc) {
            offset = std::atoll(argv[++index]);
        } else if (option == "--tamper") {
            tamper = true;
        } else if (option == "--from" && index + 1 < argc) {
            from = argv[++index];
        } else if (option == "--tag" && index + 1 < argc) {
            tag = argv[++index];
        } else if (option == "--linger" && index + 1 < argc) {
            lingerMilliseconds = std::atoi(argv[++index]);
        } else if (option == "--absent" && index + 1 < argc) {
            absent = argv[++index];
            if (absent != "From" && absent != "Message") {
                return 2;
            }
        } else {
            return 2;
        }
    }
    int accepted = 0;
    for (int index = 0; index < count; ++index) {
        unsigned char result = 0;
        // As a host should: an envelope that went stale while the sender
        // waited its turn, or that the receiver did not take before it went
        // stale, is stamped again and sent again.
        do {
            Stamped stamped;
            stamped.from = from;
            stamped.to = channel;
            stamped.instruction = instruction;
            stamped.message =
                count > 1 || !tag.empty() ? message + tag + "#" + std::to_string(index) : message;
            if (!stamped.stamp(offset)) {
                std::printf("no hash\n");
                return 3;
            }
            if (tamper) {
                stamped.message += "!";
                stamped.record.Message = stamped.message.data();
            }
            if (absent == "From") {
                stamped.record.From = nullptr;
            } else if (absent == "Message") {
                stamped.record.Message = nullptr;
            }
            result = PellandraMessage_SendMessage(&stamped.record);
        } while (offset == 0 && sendAgain(PellandraMessage_GetLastResult()));
        std::printf("send %d result %d\n", index, result);
        std::fflush(stdout);
        accepted += result == 1 ? 1 : 0;
    }
    std::printf("accepted %d of %d\n", accepted, count);
    std::fflush(stdout);
    // The process lives on after its calls, as a host does.
    if (lingerMilliseconds > 0) {
        std::printf("lingering\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(lingerMilliseconds));
    }
    return accepted == count ? 0 : 1;
}

// One stamped message from the calling thread, stamped again and sent again
// as a host should; the result of the send.
int stampAndSend(const std::string &channel, const std::string &instruction,
                 const std::string &message) {
    while (true) {
        Stamped stamped;
        stamped.to = channel;
        stamped.instruction = instruction;
        stamped.message = message;
        if (!stamped.stamp()) {
            return -1;
        }
        const int result = PellandraMessage_SendMessage(&stamped.record);
        if (!sendAgain(PellandraMessage_GetLastResult())) {
            return result;
        }
    }
}

int sendFromThreads(int argc, char **argv) {
    if (argc != 7) {
        return 2;
    }
    const std::string channel = argv[2];
    const int threadCount = std::atoi(argv[3]);
    const int count = std::atoi(argv[4]);
    const std::string instruction = argv[5];
    const std::string message = argv[6];
    std::vector<int> accepted(static_cast<std::size_t>(threadCount), 0);
    // The log starts with the process's first call, and a call that comes
    // while another thread's start-up runs has its lines dropped until the log
    // is on: one call before the threads, so that every thread's lines count.
    char timeValue[32] = {};
    PellandraMessage_GetTimeValue(timeValue, sizeof timeValue);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < threadCount; ++thread) {
        threads.emplace_back([&, thread] {
            for (int index = 0; index < count; ++index) {
                const std::string text =
                    message + "t" + std::to_string(thread) + "#" + std::to_string(index);
                if (stampAndSend(channel, instruction, text) == 1) {
                    ++accepted[static_cast<std::size_t>(thread)];
                }
            }
        });
    }
    int total = 0;
    for (int thread = 0; thread < threadCount; ++thread) {
        threads[static_cast<std::size_t>(thread)].join();
        total += accepted[static_cast<std::size_t>(thread)];
    }
    std::printf("accepted %d of %d\n", total, threadCount * count);
    std::fflush(stdout);
    return total == threadCount * count ? 0 : 1;
}

int hold(const char *channel, const std::string &which) {
    using namespace pellandra;
    const WideText existName = buildLockName(existLockPrefix, channel);
    const WideText readyName = buildLockName(readyLockPrefix, channel);
    std::optional<LockHandle> exist = getMutexLock(&existName, 2000);
    if (!exist) {
        std::printf("exist lock not taken\n");
        return 1;
    }
    std::optional<LockHandle> ready;
    if (which == "exist+ready") {
        ready = getMutexLock(&readyName, 2000);
        if (!ready) {
            std::printf("ready lock not taken\n");
            return 1;
        }
    }
    std::printf("held\n");
    std::fflush(stdout);
    // Held until the test kills the process.
    while (true) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        return 2;
    }
    const std::string command = argv[1];
    if (command == "receive" && argc == 4) {
        return receive(argv[2], argv[3]);
    }
    if (command == "send") {
        return send(argc, argv);
    }
    if (command == "send-threads") {
        return sendFromThreads(argc, argv);
    }
    if ((command == "receive-loop" || command == "receive-threads") && argc == 3) {
        return receiveAgainAndAgain(argv[2], command == "receive-threads");
    }
    if (command == "hold" && argc == 4) {
        return hold(argv[2], argv[3]);
    }
    if (command == "null") {
        const unsigned char result = PellandraMessage_SendMessage(nullptr);
        std::printf("result %d\n", result);
        return 0;
    }
    return 2;
}
