// A host program for the robustness tests, as one process of its own.
//
//   robustness_host starved-send CHANNEL   sends once with no file descriptor left
//   robustness_host cancel-receiver CHANNEL  cancels its receiving thread mid-call
//
// Every outcome goes to standard output, one line each.
#include "PellandraIPC.h"

#include "ReceiverProbe.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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

void *receive(void *channel) {
    PellandraMessage_Receiver(static_cast<const char *>(channel), nullptr);
    std::printf("receiver returned\n");
    std::fflush(stdout);
    ::pthread_testcancel();
    return nullptr;
}

int cancelReceiver(char *channel) {
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, receive, channel) != 0) {
        return 1;
    }
    // Cancelled in the middle of its call: once it waits for a message.
    while (!pellandra::test::receiverWaits(channel)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::pthread_cancel(thread);
    std::printf("cancel requested\n");
    std::fflush(stdout);
    void *result = nullptr;
    ::pthread_join(thread, &result);
    std::printf("joined, %s\n", result == PTHREAD_CANCELED ? "cancelled" : "not cancelled");
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        return 2;
    }
    const std::string command = argv[1];
    if (command == "starved-send") {
        return starvedSend(argv[2]);
    }
    if (command == "cancel-receiver") {
        return cancelReceiver(argv[2]);
    }
    return 2;
}
