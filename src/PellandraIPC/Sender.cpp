// Sending one message: find the receiver through the locks, wait until it is
// ready, and push the envelope over a connection of its own.
#include "Message/Digest.h"
#include "Message/Envelope.h"
#include "Message/Reader.h"
#include "Message/Verify.h"
#include "PellandraIPC/Channel.h"
#include "PellandraIPC/Messaging.h"
#include "PellandraIPC/Transport.h"
#include "Tool/Log.h"
#include "Tool/LogStartup.h"
#include "Tool/NamedLock.h"
#include "platform/platform.h"

#include <nng/compat/nanomsg/nn.h>
#include <nng/compat/nanomsg/pipeline.h>

#include <cstring>
#include <optional>

namespace pellandra {
namespace {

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
// A receiver refuses a message that does not fit its receive buffer.
constexpr std::size_t receiverBufferSize = 4096;

struct ChannelNames {
    WideText existLock;
    WideText readyLock;
    WideText senderLock;
    EndpointAddress endpoint;
};

ChannelNames nameChannel(const char *channel) {
    ChannelNames names;
    names.existLock = buildLockName(existLockPrefix, channel);
    names.readyLock = buildLockName(readyLockPrefix, channel);
    const OwnedText channelDigest = digestText(channel);
    names.senderLock = buildLockName(senderLockPrefix, channelDigest.get());
    names.endpoint = buildEndpointAddress(channel);
    return names;
}

// Whether a receiver holds the exist lock. A probe that takes it gives it back
// at once, so that a receiver can take it later.
bool receiverExists(const ChannelNames &names) {
    std::optional<LockHandle> existLock = getMutexLock(&names.existLock, existProbeTimeout);
    if (existLock) {
        existLock->release();
        return false;
    }
    return true;
}

// Takes the sender lock: a lock held by another sender is waited for without
// limit; one that cannot be had at all fails after a bounded time.
std::optional<LockHandle> takeSenderLock(const char *channel, const ChannelNames &names,
                                         int &result) {
    UnavailableLockWait unavailable;
    while (true) {
        LockAttempt attempt =
            takeLock(names.senderLock, unavailable.startAttempt(senderLockTimeout));
        if (attempt.handle) {
            return std::move(attempt.handle);
        }
        logChannelLine(logWarning, channel, "[%s] ", "SendMessage get mutex lock fail");
        if (unavailable.spent(attempt.failure)) {
            formatData("Sender lock unavailable: %s", attempt.reason.c_str());
            formatHead("[%s] ", channel);
            logWarning(logHeadBuffer, logDataBuffer);
            result = PELLANDRA_RESULT_LOCK_UNAVAILABLE;
            return std::nullopt;
        }
    }
}

// Probes the ready lock until the receiver holds it, 256 probes at most.
bool waitUntilReceiverReady(const char *channel, const ChannelNames &names) {
    for (int notReadyProbes = 0;;) {
        std::optional<LockHandle> readyLock = getMutexLock(&names.readyLock, readyProbeTimeout);
        if (!readyLock) {
            logChannelLine(logNormal, channel, "[%s] ", "SendMessage state ready");
            return true;
        }
        readyLock->release();
        logChannelLine(logWarning, channel, "[%s] ", "SendMessage wait receiver ready");
        platform::sleepMilliseconds(notReadyPause);
        if (++notReadyProbes >= readyProbeLimit) {
            logWarning("getMutexLock try too many times", "");
            return false;
        }
    }
}

// Why an envelope will not be sent: the line of our own words and the result.
struct EnvelopeRefusal {
    const char *line;
    int result;
};

EnvelopeRefusal refusalOf(EnvelopeProblem problem) {
    switch (problem) {
    case EnvelopeProblem::TimeValueTooLong:
        return {"Envelope cannot be built: the joined TimeValue is longer than 511 characters",
                PELLANDRA_RESULT_TIME_VALUE_TOO_LONG};
    case EnvelopeProblem::OutOfMemory:
        return {"Envelope cannot be built: no memory for it", PELLANDRA_RESULT_OUT_OF_MEMORY};
    default:
        return {"Envelope cannot be built: a text of the message is absent",
                PELLANDRA_RESULT_TEXT_ABSENT};
    }
}

// Whether a receiver would take the envelope's time value as fresh now: read
// back from the envelope and judged exactly as the receiver does.
bool receiverFindsFresh(const char *envelope) {
    const MessageRecord readBack = readEnvelope(envelope);
    if (!readBack) {
        return false;
    }
    const std::optional<std::int64_t> messageTime = messageTimeValue(*readBack);
    return messageTime && isFresh(getTimeValue(), *messageTime);
}

// The envelope of the record, or nothing with the line and the result that
// tell why no receiver would take it.
OwnedText prepareEnvelope(const char *channel, const PellandraMessage &message, int &result) {
    BuiltEnvelope built = buildEnvelopeExplained(&message);
    std::optional<EnvelopeRefusal> refusal;
    if (!built.text) {
        refusal = refusalOf(built.problem);
    } else if (std::strlen(built.text.get()) + 1 >= receiverBufferSize) {
        refusal = EnvelopeRefusal{"Envelope refused: 4096 bytes or more do not fit a receiver",
                                  PELLANDRA_RESULT_ENVELOPE_TOO_LARGE};
    } else if (!receiverFindsFresh(built.text.get())) {
        refusal = EnvelopeRefusal{"Envelope refused: its time value is not within 2 seconds "
                                  "before now, so a receiver would take it for a replay",
                                  PELLANDRA_RESULT_ENVELOPE_STALE};
    }
    if (refusal) {
        logChannelLine(logWarning, channel, "[%s] ", refusal->line);
        result = refusal->result;
        return nullptr;
    }
    return std::move(built.text);
}

// Sends the envelope with its zero byte, retrying a refused send for about one
// second; the result of the send step.
int pushEnvelope(const char *channel, const Socket &socket, const char *envelope) {
    logChannelLine(logNormal, channel, "[%s] nn_send Message: ", envelope);
    const std::size_t length = std::strlen(envelope) + 1;
    logChannelNumber(channel, "[%s] nn_send strlen: ", static_cast<std::int32_t>(length));

    TransportMessage buffer(nn_allocmsg(length, 0));
    if (!buffer) {
        reportAllocationFailure();
        return PELLANDRA_RESULT_OUT_OF_MEMORY;
    }
    std::memcpy(buffer.get(), envelope, length);

    waitUntilWritable(socket, connectWaitMilliseconds);
    for (int attempts = 0;;) {
        const int sent = nn_send(socket.get(), buffer.get(), length, NN_DONTWAIT);
        if (sent >= 0) {
            logChannelLine(logNormal, channel, "[%s] Send ipc state: ", "Success");
            if (static_cast<std::size_t>(sent) == length) {
                return PELLANDRA_RESULT_DELIVERED;
            }
            logChannelNumber(channel, "[%s] strlen(Message): ", static_cast<std::int32_t>(length));
            logChannelNumber(channel, "[%s] Send_State: ", sent);
            logChannelLine(logWarning, channel, "[%s] Send ipc state: ", "Truncated");
            return PELLANDRA_RESULT_TRANSPORT_FAILED;
        }
        if (attempts == 0) {
            logChannelLine(logWarning, channel,
                           "[%s] Retry send ipc error reason: ", nn_strerror(nn_errno()));
        }
        platform::sleepMilliseconds(failedSendPause);
        ++attempts;
        if (attempts * static_cast<int>(failedSendPause) >= sendRetryWindow) {
            logChannelLine(logWarning, channel, "[%s] Send ipc state: ", "Fail");
            return PELLANDRA_RESULT_TRANSPORT_FAILED;
        }
    }
}

// Connects a push socket to the endpoint and sends; shut down and closed on
// every way out.
int deliver(const char *channel, const EndpointAddress &endpoint, const char *envelope) {
    Socket socket(NN_PUSH);
    if (!socket.valid()) {
        logChannelLine(logWarning, channel, "[%s] Create ipc state: ", "Fail");
        return PELLANDRA_RESULT_TRANSPORT_FAILED;
    }
    const int connection = nn_connect(socket.get(), endpoint.text);
    if (connection < 0) {
        logChannelLine(logWarning, channel, "[%s] Connect ipc state: ", "Fail");
        return PELLANDRA_RESULT_TRANSPORT_FAILED;
    }
    const int result = pushEnvelope(channel, socket, envelope);
    nn_shutdown(socket.get(), connection);
    return result;
}

} // namespace

int sendMessage(const PellandraMessage *message) {
    initLog();
    if (message == nullptr) {
        logWarning("IPC Message: ", "NULL");
        return PELLANDRA_RESULT_NO_RECORD;
    }
    const char *channel = message->To;
    if (const std::optional<ChannelRefusal> refusal = checkChannelName(channel)) {
        logChannelRefused(channel, *refusal, "To:");
        return refusal->result;
    }
    if (!transportUsableHere()) {
        logChannelLine(
            logWarning, channel, "[%s] ",
            "SendMessage refused: a forked child may not use the transport of its parent");
        return PELLANDRA_RESULT_FORKED_CHILD;
    }
    const ChannelNames names = nameChannel(channel);
    logChannelLine(logNormal, channel, "[%s] IPC channel: ", names.endpoint.text);

    if (!receiverExists(names)) {
        logChannelLine(logWarning, channel, "[%s] ", "Message receiver does not exist");
        return PELLANDRA_RESULT_NO_RECEIVER;
    }
    logChannelLine(logNormal, channel, "[%s] SendMessage target exist: ", channel);

    int result = PELLANDRA_RESULT_INTERNAL_ERROR;
    std::optional<LockHandle> senderLock = takeSenderLock(channel, names, result);
    if (!senderLock) {
        return result;
    }
    if (!waitUntilReceiverReady(channel, names)) {
        senderLock->release();
        return PELLANDRA_RESULT_RECEIVER_NOT_READY;
    }
    if (const OwnedText envelope = prepareEnvelope(channel, *message, result)) {
        result = deliver(channel, names.endpoint, envelope.get());
    }
    senderLock->release();
    return result;
}

} // namespace pellandra
