#include "Roles.h"

#include "Figures.h"
#include "PellandraIPC.h"
#include "support/StampedRecord.h"

#include <nng/compat/nanomsg/nn.h>
#include <nng/compat/nanomsg/pipeline.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pellandra::bench {

namespace {

using namespace std::chrono_literals;

constexpr int writableWaitMilliseconds = 1000;

// A record stamped as a sending host stamps it: the time value of the
// library's clock and the HashValue over the fields and the secret.
struct StampedMessage : pellandra::test::StampedRecord {
    StampedMessage() { from = fromText; }
};

// Sends as a host should: an envelope that went stale while the sender waited
// for its turn is stamped again and sent again. Nothing when it cannot be stamped.
std::optional<unsigned char> stampAndSend(StampedMessage &message) {
    while (true) {
        if (!message.stamp()) {
            return std::nullopt;
        }
        const unsigned char sent = PellandraMessage_SendMessage(&message.record);
        if (PellandraMessage_GetLastResult() != PELLANDRA_RESULT_ENVELOPE_STALE) {
            return sent;
        }
    }
}

// The sleep instruction that ends a row must reach its receiver: sent again
// while the receiver answers that it never acted on it (it went stale before
// the receiver, slowed by the machine's load, took it), a few times at most.
// The number of sends it took, or nothing when it never got through.
std::optional<int> sendSleep(const std::string &channel) {
    constexpr int attempts = 5;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        StampedMessage sleep;
        sleep.to = channel;
        sleep.instruction = PELLANDRA_INSTRUCTION_SLEEP;
        if (stampAndSend(sleep).value_or(0) == 1) {
            return attempt;
        }
        const int result = PellandraMessage_GetLastResult();
        if (result != PELLANDRA_RESULT_NOT_RECEIVED && result != PELLANDRA_RESULT_REFUSED_STALE) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// "<tag>:<index>" padded with dots or cut to exactly `length` bytes, so that a
// receiver's log names every message once.
std::string messageText(const std::string &tag, int index, int length) {
    std::string text = tag + ":" + std::to_string(index);
    text.resize(static_cast<std::size_t>(std::max(length, 0)), '.');
    return text;
}

// A counter shared by the senders of one receiver: the one that brings it to
// zero sends the sleep instruction, after every other sender has finished.
bool lastToFinish(const std::string &path) {
    const int descriptor = open(path.c_str(), O_RDWR);
    if (descriptor < 0) {
        return false;
    }
    void *mapping = mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    close(descriptor);
    if (mapping == MAP_FAILED) {
        return false;
    }
    const bool last = std::atomic_ref<int>(*static_cast<int *>(mapping)).fetch_sub(1) == 1;
    munmap(mapping, sizeof(int));
    return last;
}

bool waitWritable(int socket) {
    nn_pollfd poll{};
    poll.fd = socket;
    poll.events = NN_POLLOUT;
    return nn_poll(&poll, 1, writableWaitMilliseconds) > 0 && (poll.revents & NN_POLLOUT) != 0;
}

// socket, connect, wait writable, send, close: what a sender pays per message
// on the transport alone.
bool pushOnFreshConnection(const std::string &address, const void *data, std::size_t size) {
    const int socket = nn_socket(AF_SP, NN_PUSH);
    if (socket < 0) {
        return false;
    }
    bool sent = false;
    if (nn_connect(socket, address.c_str()) >= 0) {
        waitWritable(socket);
        sent = nn_send(socket, data, size, NN_DONTWAIT) == static_cast<int>(size);
    }
    nn_close(socket);
    return sent;
}

} // namespace

int sendRole(const Arguments &arguments) {
    const std::string channel = arguments.text("channel");
    const int count = static_cast<int>(arguments.number("count"));
    const int payload = static_cast<int>(arguments.number("payload"));
    const std::string tag = arguments.text("tag");
    std::ofstream result(arguments.text("result"));

    std::vector<std::int64_t> latencies;
    latencies.reserve(static_cast<std::size_t>(count));
    int accepted = 0;
    int unstamped = 0;
    // How the accepted sends ended: with the transport's answer alone, or
    // with the receiver's verdict on the board.
    int delivered = 0;
    int judged = 0;
    std::int64_t stamping = 0;
    sleepUntil(arguments.number("start-at"));
    const std::int64_t cpuBefore = processorNanoseconds(getpid()).value_or(0);
    const std::int64_t started = monotonicNanoseconds();
    for (int index = 0; index < count; ++index) {
        StampedMessage message;
        message.to = channel;
        message.instruction = plainInstruction;
        message.message = messageText(tag, index, payload);
        const std::int64_t stampStarted = monotonicNanoseconds();
        const bool stamped = message.stamp();
        const std::int64_t before = monotonicNanoseconds();
        stamping += before - stampStarted;
        if (!stamped) {
            ++unstamped;
            continue;
        }
        unsigned char sent = PellandraMessage_SendMessage(&message.record);
        if (PellandraMessage_GetLastResult() == PELLANDRA_RESULT_ENVELOPE_STALE) {
            sent = stampAndSend(message).value_or(0);
        }
        latencies.push_back(monotonicNanoseconds() - before);
        accepted += sent == 1 ? 1 : 0;
        const int last = PellandraMessage_GetLastResult();
        delivered += sent == 1 && last == PELLANDRA_RESULT_DELIVERED ? 1 : 0;
        judged += sent == 1 && last == PELLANDRA_RESULT_RECEIVED_NOT_ACTED ? 1 : 0;
    }
    const std::int64_t finished = monotonicNanoseconds();
    const std::int64_t cpuAfter = processorNanoseconds(getpid()).value_or(0);

    int sleepSends = -1; // not sent; 0: never got through
    const bool sendsSleep =
        arguments.has("sleep") ||
        (arguments.has("sleep-counter") && lastToFinish(arguments.text("sleep-counter")));
    if (sendsSleep) {
        sleepSends = sendSleep(channel).value_or(0);
    }
    result << "started " << started << "\nfinished " << finished << "\naccepted " << accepted
           << "\nunstamped " << unstamped << "\ndelivered " << delivered << "\njudged " << judged
           << "\nstamping " << stamping << "\ncpu_ns " << cpuAfter - cpuBefore << "\nsleep_sends "
           << sleepSends << "\npeak_kb " << peakResidentKilobytes(getpid()) << "\nthreads "
           << threadCount() << "\n";
    for (const std::int64_t latency : latencies) {
        result << "latency " << latency << "\n";
    }
    return result ? 0 : 1;
}

int receiveRole(const Arguments &arguments) {
    const std::string channel = arguments.text("channel");
    PellandraMessage_Receiver(channel.c_str(), nullptr);
    const std::int64_t returned = monotonicNanoseconds();
    std::ofstream result(arguments.text("result"));
    result << "returned " << returned << "\npeak_kb " << peakResidentKilobytes(getpid())
           << "\ncpu_ns " << processorNanoseconds(getpid()).value_or(-1) << "\nthreads "
           << threadCount() << "\n";
    return result ? 0 : 1;
}

int rawPullRole(const Arguments &arguments) {
    const std::string address = arguments.text("address");
    const long long size = arguments.number("size");
    std::ofstream result(arguments.text("result"));
    const int socket = nn_socket(AF_SP, NN_PULL);
    if (socket < 0 || nn_bind(socket, address.c_str()) < 0) {
        result << "error " << nn_errno() << "\n";
        return 1;
    }
    // A lost stop message must not hang the bench.
    const int timeout = pullTimeoutMilliseconds;
    nn_setsockopt(socket, NN_SOL_SOCKET, NN_RCVTIMEO, &timeout, sizeof timeout);
    // One stop message from each of its pushes.
    long long stopsLeft = std::max<long long>(arguments.number("stops", 1), 1);
    long long received = 0;
    long long wrongSize = 0;
    std::int64_t stopped = -1;
    while (true) {
        void *buffer = nullptr;
        const int length = nn_recv(socket, &buffer, NN_MSG, 0);
        if (length < 0) {
            break;
        }
        const bool stop = length == static_cast<int>(sizeof stopMessage) &&
                          std::memcmp(buffer, stopMessage, sizeof stopMessage) == 0;
        nn_freemsg(buffer);
        if (stop && --stopsLeft == 0) {
            stopped = monotonicNanoseconds();
            break;
        }
        if (stop) {
            continue;
        }
        ++received;
        wrongSize += length == size ? 0 : 1;
    }
    nn_close(socket);
    result << "received " << received << "\nwrong_size " << wrongSize << "\nstopped " << stopped
           << "\ncpu_ns " << processorNanoseconds(getpid()).value_or(-1) << "\npeak_kb "
           << peakResidentKilobytes(getpid()) << "\n";
    return 0;
}

int rawPushRole(const Arguments &arguments) {
    const std::string address = arguments.text("address");
    const int count = static_cast<int>(arguments.number("count"));
    const std::size_t size = static_cast<std::size_t>(arguments.number("size"));
    const bool kept = arguments.text("mode") == "kept";
    std::ofstream result(arguments.text("result"));

    std::string payload(size, '.');
    payload.front() = 'm';
    payload.back() = '\0';
    std::vector<std::int64_t> latencies;
    latencies.reserve(static_cast<std::size_t>(count));
    int accepted = 0;

    int socket = -1;
    if (kept) {
        socket = nn_socket(AF_SP, NN_PUSH);
        if (socket < 0 || nn_connect(socket, address.c_str()) < 0 || !waitWritable(socket)) {
            result << "error " << nn_errno() << "\n";
            return 1;
        }
    }
    sleepUntil(arguments.number("start-at"));
    const std::int64_t cpuBefore = processorNanoseconds(getpid()).value_or(0);
    const std::int64_t started = monotonicNanoseconds();
    for (int index = 0; index < count; ++index) {
        const std::int64_t before = monotonicNanoseconds();
        const bool sent = kept ? nn_send(socket, payload.data(), size, 0) == static_cast<int>(size)
                               : pushOnFreshConnection(address, payload.data(), size);
        latencies.push_back(monotonicNanoseconds() - before);
        accepted += sent ? 1 : 0;
    }
    const std::int64_t finished = monotonicNanoseconds();
    const std::int64_t cpuAfter = processorNanoseconds(getpid()).value_or(0);
    bool stopSent = false;
    if (kept) {
        stopSent = nn_send(socket, stopMessage, sizeof stopMessage, 0) ==
                   static_cast<int>(sizeof stopMessage);
        // Closing at once may drop what is still queued for the pipe.
        std::this_thread::sleep_for(200ms);
        nn_close(socket);
    } else {
        stopSent = pushOnFreshConnection(address, stopMessage, sizeof stopMessage);
    }
    result << "started " << started << "\nfinished " << finished << "\naccepted " << accepted
           << "\nstop " << (stopSent ? 1 : 0) << "\ncpu_ns " << cpuAfter - cpuBefore << "\npeak_kb "
           << peakResidentKilobytes(getpid()) << "\n";
    for (const std::int64_t latency : latencies) {
        result << "latency " << latency << "\n";
    }
    return result ? 0 : 1;
}

} // namespace pellandra::bench
