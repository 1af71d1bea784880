// A host program for the robustness tests, as one process of its own.
//
//   robustness_host starved-send CHANNEL   sends once with no file descriptor left
//   robustness_host cancel-receiver CHANNEL deferred|asynchronous
//                  cancels its receiving thread, of that cancellation type, mid-call;
//                  then a new receiving thread waits for a sleep ("receiving again")
//   robustness_host cancel-sender CHANNEL deferred|asynchronous
//                  a receiving thread waits ("receiving"); a sending thread of that
//                  cancellation type sends a note, and is cancelled on SIGUSR1 (sent
//                  once the send is under way); then the main thread sends a sleep
//
// A cancelled thread reports the last result it finds as it ends. Every
// outcome goes to standard output, one line each.
#include "PellandraIPC.h"

#include "Message/Digest.h"
#include "ReceiverProbe.h"
#include "Tool/NamedLock.h"
#include "support/StampedRecord.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Stamped {
    std::string from = "robustness", to, instruction = "Note", message = "starved";
    char timeValue[32] = {};
    std::string empty;
    char hash[PELLANDRA_HASH_VALUE_LENGTH + 1] = {};
    PellandraMessage record{};

    explicit Stamped(const char *channel) : to(channel) {
        PellandraMessage_GetTimeValue(timeValue, sizeof timeValue);
        record = {from.data(),    to.data(),    instruction.data(),
                  message.data(), timeValue,    empty.data(),
                  empty.data(),   empty.data(), hash};
        PellandraMessage_ComputeHashValue(&record, hash, sizeof hash);
    }
};

// Every lock operation fails at once when no descriptor is left: the sender
// must wait out each attempt at the sender lock instead of spinning.
int starvedSend(const char *channel) {
    Stamped stamped(channel);
    std::vector<int> held;
    while (true) {
        const int descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) {
            break;
        }
        held.push_back(descriptor);
    }
    std::printf("starved after %zu descriptors (%s)\n", held.size(), std::strerror(errno));
    std::fflush(stdout);
    const unsigned char result = PellandraMessage_SendMessage(&stamped.record);
    std::printf("result %d code %d\n", result, PellandraMessage_GetLastResult());
    // An orderly end, which needs descriptors of its own (a leak checker's).
    for (const int descriptor : held) {
        ::close(descriptor);
    }
    return 0;
}

void say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Runs on a thread that is being cancelled, once the unwind has left the
// library's call.
void reportCancelledEnd(void *) {
    say("ended by cancellation, last result " + std::to_string(PellandraMessage_GetLastResult()));
}

struct CancelledThread {
    const char *channel;
    int cancelType;
};

void *receiveCancelled(void *argument) {
    const auto *thread = static_cast<const CancelledThread *>(argument);
    int ignored = 0;
    ::pthread_setcanceltype(thread->cancelType, &ignored);
    pthread_cleanup_push(reportCancelledEnd, nullptr);
    PellandraMessage_Receiver(thread->channel, nullptr);
    say("receiver returned");
    ::pthread_testcancel();
    pthread_cleanup_pop(0);
    return nullptr;
}

void *sendCancelled(void *argument) {
    const auto *thread = static_cast<const CancelledThread *>(argument);
    pellandra::test::StampedRecord note;
    note.to = thread->channel;
    note.instruction = "Note";
    note.message = "cancelled sender";
    if (!note.stamp()) {
        say("stamp failed");
        return nullptr;
    }
    int ignored = 0;
    ::pthread_setcanceltype(thread->cancelType, &ignored);
    pthread_cleanup_push(reportCancelledEnd, nullptr);
    PellandraMessage_SendMessage(&note.record);
    say("send returned");
    ::pthread_testcancel();
    pthread_cleanup_pop(0);
    return nullptr;
}

// A receiver on a thread of its own that ends on the sleep instruction,
// keeping the result for the main thread to tell after the join.
struct ReceivingThread {
    pthread_t thread{};
    const char *channel = nullptr;
    int lastResult = -1;

    bool start(const char *name) {
        channel = name;
        return ::pthread_create(&thread, nullptr, run, this) == 0;
    }
    static void *run(void *argument) {
        auto *self = static_cast<ReceivingThread *>(argument);
        PellandraMessage_Receiver(self->channel, nullptr);
        self->lastResult = PellandraMessage_GetLastResult();
        return nullptr;
    }
    void waitUntilReceiving() const {
        while (!pellandra::test::receiverWaits(channel)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    int join() {
        ::pthread_join(thread, nullptr);
        return lastResult;
    }
};

std::optional<int> cancelType(const std::string &name) {
    if (name == "deferred") {
        return PTHREAD_CANCEL_DEFERRED;
    }
    if (name == "asynchronous") {
        return PTHREAD_CANCEL_ASYNCHRONOUS;
    }
    return std::nullopt;
}

void cancelAndJoin(pthread_t thread) {
    ::pthread_cancel(thread);
    say("cancel requested");
    void *result = nullptr;
    ::pthread_join(thread, &result);
    say(result == PTHREAD_CANCELED ? "joined, cancelled" : "joined, not cancelled");
}

int cancelReceiver(char *channel, int type) {
    CancelledThread cancelled{channel, type};
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, receiveCancelled, &cancelled) != 0) {
        return 1;
    }
    // Cancelled in the middle of its call: once it waits for a message.
    while (!pellandra::test::receiverWaits(channel)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancelAndJoin(thread);
    // The cancelled thread's claim ended with it: the channel takes a new
    // receiver.
    ReceivingThread next;
    if (!next.start(channel)) {
        return 1;
    }
    next.waitUntilReceiving();
    say("receiving again");
    say("next receiver returned, last result " + std::to_string(next.join()));
    return 0;
}

int cancelSender(char *channel, int type) {
    // Awaited only: blocked before any thread starts, so that it never ends
    // the process, however early it comes.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    ReceivingThread receiving;
    if (!receiving.start(channel)) {
        return 1;
    }
    receiving.waitUntilReceiving();
    say("receiving");
    CancelledThread cancelled{channel, type};
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, sendCancelled, &cancelled) != 0) {
        return 1;
    }
    int received = 0;
    sigwait(&signals, &received);
    cancelAndJoin(thread);

    const pellandra::OwnedText digest = pellandra::digestText(channel);
    const pellandra::WideText senderLock =
        pellandra::buildLockName(pellandra::senderLockPrefix, digest.get());
    std::optional<pellandra::LockHandle> probe = pellandra::getMutexLock(&senderLock, 0);
    say(probe ? "sender lock free" : "sender lock held");
    if (probe) {
        probe->release();
    }
    pellandra::test::StampedRecord sleep;
    sleep.to = channel;
    sleep.instruction = PELLANDRA_INSTRUCTION_SLEEP;
    sleep.message = "after the cancelled sender";
    const unsigned char sent = sleep.stamp() ? PellandraMessage_SendMessage(&sleep.record) : 0;
    say("next send " + std::to_string(sent) + ", last result " +
        std::to_string(PellandraMessage_GetLastResult()));
    say("receiver returned, last result " + std::to_string(receiving.join()));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        return 2;
    }
    const std::string command = argv[1];
    if (command == "starved-send" && argc == 3) {
        return starvedSend(argv[2]);
    }
    const std::optional<int> type = argc == 4 ? cancelType(argv[3]) : std::nullopt;
    if (command == "cancel-receiver" && type) {
        return cancelReceiver(argv[2], *type);
    }
    if (command == "cancel-sender" && type) {
        return cancelSender(argv[2], *type);
    }
    return 2;
}
