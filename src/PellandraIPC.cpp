// The two exported functions: the sender and the receiver of a channel.
//
// A sender and a receiver meet through three user-scoped named locks: the
// receiver holds the exist lock for the life of its thread and the ready lock
// while it waits in its receive call; the sender lock keeps a second sender of
// the channel out until the first one has finished.
#include "PellandraIPC.h"

#include "Message/Digest.h"
#include "Message/Envelope.h"
#include "Message/Reader.h"
#include "Message/Verify.h"
#include "Tool/Log.h"
#include "Tool/LogStartup.h"
#include "Tool/NamedLock.h"
#include "platform/platform.h"

#include <nng/compat/nanomsg/nn.h>
#include <nng/compat/nanomsg/pipeline.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace pellandra {
namespace {

// Sender.
constexpr std::uint32_t existProbeTimeout = 0;
constexpr std::uint32_t senderLockTimeout = 2000;
constexpr std::uint32_t readyProbeTimeout = 0;
constexpr std::uint32_t notReadyPause = 10;
constexpr int readyProbeLimit = 256;
constexpr std::uint32_t failedSendPause = 50;
constexpr int sendRetryWindow = 1000;
// The connection is made asynchronously: the first send waits this long for
// the pipe instead of failing with EAGAIN at once.
constexpr int connectWaitMilliseconds = 1000;

// Receiver.
constexpr std::uint32_t receiverLockTimeout = 2000;
constexpr std::uint32_t failedAttemptPause = 100;
constexpr int attemptWindow = 60000;
constexpr std::size_t receiveBufferSize = 4096;
constexpr std::string_view suicideInstruction = PELLANDRA_INSTRUCTION_SUICIDE;
constexpr std::string_view sleepInstruction = PELLANDRA_INSTRUCTION_SLEEP;

// A nanomsg socket, closed when the owner goes.
class Socket {
  public:
    explicit Socket(int protocol) : descriptor_(nn_socket(AF_SP, protocol)) {}
    ~Socket() { close(); }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    bool valid() const { return descriptor_ >= 0; }
    int get() const { return descriptor_; }
    void close() {
        if (descriptor_ >= 0) {
            nn_close(descriptor_);
            descriptor_ = -1;
        }
    }

  private:
    int descriptor_;
};

// A message buffer of the transport.
struct TransportMessageDeleter {
    void operator()(void *buffer) const noexcept { nn_freemsg(buffer); }
};
using TransportMessage = std::unique_ptr<void, TransportMessageDeleter>;

// The endpoint's path around the channel name: "/tmp/" and ".ipc".
constexpr std::size_t endpointPathOverhead = sizeof("/tmp/.ipc") - 1;

// Why a channel name cannot be used, or nothing when it can. A name that holds
// a path separator would make the endpoint a socket file outside /tmp, and one
// too long for the local endpoint's path could never be bound: its receiver
// would hold the channel's exist lock without receiving.
std::optional<std::string> channelNameProblem(const char *channel) {
    if (channel == nullptr) {
        return "is absent";
    }
    if (platform::containsPathSeparator(channel)) {
        return "holds a path separator";
    }
    const std::size_t limit = platform::maximumLocalEndpointPathLength();
    if (std::strlen(channel) + endpointPathOverhead > limit) {
        return "is longer than the " + std::to_string(limit - endpointPathOverhead) +
               " bytes an endpoint allows";
    }
    return std::nullopt;
}

void logChannelRefused(const char *channel, const std::string &problem, const char *what) {
    if (channel == nullptr) {
        formatData("%s channel name %s: refused", what, problem.c_str());
        logWarning("IPC channel: ", logDataBuffer);
        return;
    }
    formatHead("[%s] ", channel);
    formatData("%s channel name %s: refused", what, problem.c_str());
    logWarning(logHeadBuffer, logDataBuffer);
}

// Takes a lock within the time-out. An attempt that fails before its time-out
// (the lock object cannot be had at all) waits out the rest, so that a caller
// that tries again without limit never spins.
std::optional<LockHandle> takeLockPaced(const WideText &name, std::uint32_t timeout) {
    const std::uint32_t started = platform::tickCount();
    std::optional<LockHandle> lock = getMutexLock(&name, timeout);
    if (!lock) {
        const std::uint32_t elapsed = platform::tickCount() - started;
        if (elapsed < timeout) {
            platform::sleepMilliseconds(timeout - elapsed);
        }
    }
    return lock;
}

void logLine(void (*line)(const char *, const char *), const char *channel, const char *head,
             const char *data) {
    formatHead(head, channel);
    formatData("%s", data != nullptr ? data : "");
    line(logHeadBuffer, logDataBuffer);
}

void logNumber(const char *channel, const char *head, std::int32_t number) {
    formatHead(head, channel);
    logWarningNumber(number);
}

bool waitUntilWritable(int socket) {
    nn_pollfd poll{};
    poll.fd = socket;
    poll.events = NN_POLLOUT;
    return nn_poll(&poll, 1, connectWaitMilliseconds) > 0 && (poll.revents & NN_POLLOUT) != 0;
}

// Pushes the envelope; the result of the send step: 1 for the whole envelope.
unsigned char pushEnvelope(const char *channel, int socket, const PellandraMessage &message) {
    OwnedText envelope = buildEnvelope(&message);
    if (!envelope) {
        logLine(logWarning, channel, "[%s] ",
                "Envelope cannot be built: a text of the message is absent");
        return 0;
    }
    logLine(logNormal, channel, "[%s] nn_send Message: ", envelope.get());
    const std::size_t length = std::strlen(envelope.get()) + 1;
    logNumber(channel, "[%s] nn_send strlen: ", static_cast<std::int32_t>(length));

    TransportMessage buffer(nn_allocmsg(length, 0));
    if (!buffer) {
        reportAllocationFailure();
        return 0;
    }
    std::memcpy(buffer.get(), envelope.get(), length);

    waitUntilWritable(socket);
    int attempts = 0;
    while (true) {
        const int sent = nn_send(socket, buffer.get(), length, NN_DONTWAIT);
        if (sent >= 0) {
            logLine(logNormal, channel, "[%s] Send ipc state: ", "Success");
            if (static_cast<std::size_t>(sent) == length) {
                return 1;
            }
            logNumber(channel, "[%s] strlen(Message): ", static_cast<std::int32_t>(length));
            logNumber(channel, "[%s] Send_State: ", sent);
            logLine(logWarning, channel, "[%s] Send ipc state: ", "Truncated");
            return 0;
        }
        if (attempts == 0) {
            logLine(logWarning, channel,
                    "[%s] Retry send ipc error reason: ", nn_strerror(nn_errno()));
        }
        platform::sleepMilliseconds(failedSendPause);
        ++attempts;
        if (attempts * static_cast<int>(failedSendPause) >= sendRetryWindow) {
            logLine(logWarning, channel, "[%s] Send ipc state: ", "Fail");
            return 0;
        }
    }
}

unsigned char sendMessage(const PellandraMessage *message) {
    const platform::CancellationBlock noCancellation;
    initLog();
    if (message == nullptr) {
        logWarning("IPC Message: ", "NULL");
        return 0;
    }
    const char *channel = message->To;
    if (const std::optional<std::string> problem = channelNameProblem(channel)) {
        logChannelRefused(channel, *problem, "To:");
        return 0;
    }

    const WideText existLockName = buildLockName(existLockPrefix, channel);
    const WideText readyLockName = buildLockName(readyLockPrefix, channel);
    OwnedText channelDigest = digestText(channel);
    const WideText senderLockName = buildLockName(senderLockPrefix, channelDigest.get());
    channelDigest.reset();
    const EndpointAddress endpoint = buildEndpointAddress(channel);

    logLine(logNormal, channel, "[%s] IPC channel: ", endpoint.text);

    if (std::optional<LockHandle> existLock = getMutexLock(&existLockName, existProbeTimeout)) {
        existLock->release();
        logLine(logWarning, channel, "[%s] ", "Message receiver does not exist");
        return 0;
    }
    logLine(logNormal, channel, "[%s] SendMessage target exist: ", channel);

    std::optional<LockHandle> senderLock;
    while (!(senderLock = takeLockPaced(senderLockName, senderLockTimeout))) {
        logLine(logWarning, channel, "[%s] ", "SendMessage get mutex lock fail");
    }

    int notReadyProbes = 0;
    while (true) {
        std::optional<LockHandle> readyLock = getMutexLock(&readyLockName, readyProbeTimeout);
        if (!readyLock) {
            logLine(logNormal, channel, "[%s] ", "SendMessage state ready");
            break;
        }
        readyLock->release();
        logLine(logWarning, channel, "[%s] ", "SendMessage wait receiver ready");
        platform::sleepMilliseconds(notReadyPause);
        ++notReadyProbes;
        if (notReadyProbes >= readyProbeLimit) {
            logWarning("getMutexLock try too many times", "");
            senderLock->release();
            return 0;
        }
    }

    unsigned char result = 0;
    {
        Socket socket(NN_PUSH);
        if (!socket.valid()) {
            logLine(logWarning, channel, "[%s] Create ipc state: ", "Fail");
            senderLock->release();
            return 0;
        }
        const int connection = nn_connect(socket.get(), endpoint.text);
        if (connection < 0) {
            logLine(logWarning, channel, "[%s] Connect ipc state: ", "Fail");
        } else {
            result = pushEnvelope(channel, socket.get(), *message);
            nn_shutdown(socket.get(), connection);
        }
    }
    senderLock->release();
    return result;
}

// Takes a receiver lock with attempts of 2000 ms and pauses of 100 ms, for
// about 21 minutes at most; the first failed attempt logs `waitLine`.
std::optional<LockHandle> takeReceiverLock(const char *channel, const WideText &name,
                                           const char *waitLine) {
    for (int attempt = 0;; ++attempt) {
        if (std::optional<LockHandle> lock = takeLockPaced(name, receiverLockTimeout)) {
            return lock;
        }
        if (attempt == 0) {
            logLine(logWarning, channel, "[%s] ", waitLine);
        }
        if (attempt * static_cast<int>(failedAttemptPause) >= attemptWindow) {
            logLine(logWarning, channel, "[%s] ", "Enable message receiver fail");
            return std::nullopt;
        }
        platform::sleepMilliseconds(failedAttemptPause);
    }
}

void logRefusedEnvelope(const char *channel, std::string_view received) {
    logLine(logWarning, channel, "[%s] ", "Verify PellandraMessage fail");
    formatHead("[%s] Message: ", channel);
    copyBounded(logDataBuffer, textBufferSize, received.substr(0, received.find('\0')));
    logWarning(logHeadBuffer, logDataBuffer);
}

void runReceiver(const char *channelName, void (*finalFunction)()) {
    const platform::CancellationBlock noCancellation;
    initLog();
    if (const std::optional<std::string> problem = channelNameProblem(channelName)) {
        logChannelRefused(channelName, *problem, "Receiver:");
        return;
    }
    char channel[textBufferSize] = {};
    copyBounded(channel, sizeof channel, channelName);
    const EndpointAddress endpoint = buildEndpointAddress(channel);

    Socket socket(NN_PULL);
    if (!socket.valid()) {
        logLine(logWarning, channel, "[%s] Create ipc state: ", "Fail");
        return;
    }
    const WideText readyLockName = buildLockName(readyLockPrefix, channelName);
    const WideText existLockName = buildLockName(existLockPrefix, channelName);

    // The exist lock comes before the bind: a second receiver of the channel
    // would fail to bind a live endpoint instead of waiting for the first one.
    std::optional<LockHandle> existLock =
        takeReceiverLock(channel, existLockName, "Wait for receiver get exist mutex lock");
    if (!existLock) {
        return;
    }
    // Owned by this thread from here on, whatever the way out.
    existLock->keepUntilThreadEnds();

    if (nn_bind(socket.get(), endpoint.text) < 0) {
        logLine(logWarning, channel, "[%s] Bind ipc state: ", "Fail");
        return;
    }
    logLine(logNormal, channel, "[%s] Binding channel: ", channel);
    logLine(logWarning, channel, "[%s] ", "Enable receiver get exist mutex lock");

    char received[receiveBufferSize];
    while (true) {
        std::optional<LockHandle> readyLock =
            takeReceiverLock(channel, readyLockName, "Wait for ReadyLockChannel mutex lock");
        if (!readyLock) {
            return;
        }
        std::memset(received, 0, sizeof received);
        const int length = nn_recv(socket.get(), received, sizeof received, 0);
        readyLock->release();
        readyLock.reset();

        // The transport reports the whole length of a longer message while it
        // copies only what fits, without a terminator: refuse it whole.
        if (length >= static_cast<int>(receiveBufferSize)) {
            logRefusedEnvelope(channel, std::string_view(received, sizeof received));
            continue;
        }
        MessageRecord record = readEnvelope(received);
        if (!verifyEnvelope(record.get())) {
            logRefusedEnvelope(channel, std::string_view(received));
            continue;
        }
        logLine(logWarning, channel, "[%s] Receive nanomsg from: ", record->From);
        logLine(logNormal, channel, "[%s] Receive To: ", record->To);
        logLine(logNormal, channel, "[%s] Receive instruction: ", record->Instruction);
        logLine(logNormal, channel, "[%s] Receive message: ", record->Message);

        const std::string_view instruction(record->Instruction);
        if (instruction == suicideInstruction) {
            logLine(logNormal, channel, "[%s] ", "Execute suicide phase");
            if (finalFunction != nullptr) {
                logLine(logNormal, channel, "[%s] ", "Final function mode");
                socket.close();
                finalFunction();
                return;
            }
            logLine(logNormal, channel, "[%s] ", "Exit mode");
            socket.close();
            record.reset();
            std::exit(0);
        }
        if (instruction == sleepInstruction) {
            logLine(logNormal, channel, "[%s] ", "Execute sleep phase");
            return;
        }
    }
}

} // namespace
} // namespace pellandra

extern "C" PELLANDRA_IPC_API unsigned char
PellandraMessage_SendMessage(const PellandraMessage *message) {
    try {
        return pellandra::sendMessage(message);
    } catch (...) {
        return 0;
    }
}

extern "C" PELLANDRA_IPC_API void PellandraMessage_Receiver(const char *channelName,
                                                            void (*finalFunction)(void)) {
    try {
        pellandra::runReceiver(channelName, finalFunction);
    } catch (...) {
    }
}
