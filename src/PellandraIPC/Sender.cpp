// Sending one message: find the receiver through the locks, wait until it is
// ready, and push the envelope: over a connection of its own, or one kept
// toward a receiver that writes receipts.
#include "Message/Envelope.h"
#include "Message/ReadBack.h"
#include "Message/Reader.h"
#include "Message/Verify.h"
#include "PellandraIPC/Channel.h"
#include "PellandraIPC/KeptConnections.h"
#include "PellandraIPC/Messaging.h"
#include "PellandraIPC/ReceiptWait.h"
#include "PellandraIPC/Transport.h"
#include "Tool/Log.h"
#include "Tool/LogStartup.h"
#include "Tool/NamedLock.h"
#include "platform/platform.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace pellandra {
namespace {

constexpr std::uint32_t senderLockTimeout = 2000;
constexpr std::uint32_t notReadyPause = 10;
constexpr int readyProbeLimit = 256;
constexpr std::uint32_t failedSendPause = 50;
constexpr int sendRetryWindow = 1000;
// The connection is made asynchronously: the first send waits this long for
// the pipe instead of failing with EAGAIN at once.
constexpr int connectWaitMilliseconds = 1000;
// How long a kept connection's pipe may take to be writable again before a
// new connection is made instead.
constexpr int keptPipeWritableWait = 50;
// A receiver refuses a message that does not fit its receive buffer.
constexpr std::size_t receiverBufferSize = 4096;

// Takes the sender lock: a lock held by another sender is waited for without
// limit; one that cannot be had at all fails after a bounded time.
std::optional<LockHandle> takeSenderLock(const char *channel, const ChannelNames &names,
                                         int &result) {
    const LockWaitPace pace{senderLockTimeout, 0, 0};
    LockWaitOutcome outcome = waitForLock(
        pace, [&](std::uint32_t timeout) { return takeLock(names.senderLock, timeout); },
        [&](int) {
            logChannelLine(logWarning, channel, "[%s] ", "SendMessage get mutex lock fail");
            return true;
        });
    if (outcome.end == LockWaitOutcome::End::Unavailable) {
        logChannelLine(logWarning, channel, "[%s] ", "Sender lock unavailable: " + outcome.reason);
        result = PELLANDRA_RESULT_LOCK_UNAVAILABLE;
    }
    return std::move(outcome.handle);
}

// Probes the ready lock until the receiver holds it, 256 probes at most.
bool waitUntilReceiverReady(const char *channel, const ChannelNames &names) {
    for (int notReadyProbes = 0;;) {
        // A ready lock whose owner died is free: that receiver waits no more.
        if (!lockIsFree(&names.readyLock)) {
            logChannelLine(logNormal, channel, "[%s] ", "SendMessage state ready");
            return true;
        }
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
    std::string line;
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

// The refusal of an envelope whose field a receiver would read back into
// another text than the record's, or not at all. Only the key is told: the
// texts are the host's.
EnvelopeRefusal unreadableField(EnvelopeField field) {
    std::string line = "Envelope refused: a receiver would not read its ";
    line += envelopeFieldKey(field);
    line += " back as the message has it";
    if (field == EnvelopeField::TimeValue) {
        line += " (it reads 16 characters of TimeValue at most)";
    }
    line += "; in a text a double quote goes as \\\", and any other backslash must begin "
            "\\\\, \\/, \\b, \\f, \\n, \\r, \\t or \\uXXXX";
    return {std::move(line), PELLANDRA_RESULT_ENVELOPE_UNREADABLE};
}

// The record's envelope, built before the send waits for the receiver, and
// its time value as a receiver reads it back; or the refusal that tells why
// none will be sent.
struct PreparedEnvelope {
    OwnedText text;
    std::optional<std::int64_t> messageTime;
    std::optional<EnvelopeRefusal> refusal;
};

// The envelope is read back with the receiver's own reader: every field must
// come back as the record's text does once its backslash-quote pairs are
// quotes, which is also what the HashValue is made over.
PreparedEnvelope prepareEnvelope(const PellandraMessage &message) {
    BuiltEnvelope built = buildEnvelopeExplained(&message);
    if (!built.text) {
        return {nullptr, std::nullopt, refusalOf(built.problem)};
    }
    const MessageRecord readBack = readEnvelope(built.text.get());
    const std::optional<ReadBackTexts> expected = ReadBackTexts::of(message);
    if (!readBack || !expected) {
        return {nullptr, std::nullopt, refusalOf(EnvelopeProblem::OutOfMemory)};
    }
    if (const std::optional<EnvelopeField> field = expected->fieldNotReadBack(message, *readBack)) {
        return {nullptr, std::nullopt, unreadableField(*field)};
    }
    return {std::move(built.text), messageTimeValue(*readBack), std::nullopt};
}

// Whether a receiver would take the envelope now; when not, the line and the
// result that tell why. A refusal of the envelope as such is told here, in
// its place among the lines.
bool acceptEnvelope(const char *channel, const PreparedEnvelope &prepared, int &result) {
    std::optional<EnvelopeRefusal> refusal = prepared.refusal;
    if (refusal) {
        // Told below.
    } else if (std::strlen(prepared.text.get()) + 1 >= receiverBufferSize) {
        refusal = EnvelopeRefusal{"Envelope refused: 4096 bytes or more do not fit a receiver",
                                  PELLANDRA_RESULT_ENVELOPE_TOO_LARGE};
    } else if (!prepared.messageTime || !isFresh(getTimeValue(), *prepared.messageTime)) {
        refusal = EnvelopeRefusal{"Envelope refused: its time value is not within 2 seconds "
                                  "before now, so a receiver would take it for a replay",
                                  PELLANDRA_RESULT_ENVELOPE_STALE};
    }
    if (refusal) {
        logChannelLine(logWarning, channel, "[%s] ", refusal->line.c_str());
        result = refusal->result;
        return false;
    }
    return true;
}

void logEnvelope(const char *channel, const char *envelope, std::size_t length) {
    logChannelLine(logNormal, channel, "[%s] nn_send Message: ", envelope);
    logChannelNumber(channel, "[%s] nn_send strlen: ", static_cast<std::int32_t>(length));
}

// Sends the message, retrying a refused send for about one second; the first
// refusal tells its reason. A listener of another user ends it at once.
SendAttempt sendWithRetries(const char *channel, PushConnection &connection,
                            const TransportMessage &message, std::size_t length) {
    for (int attempts = 0;;) {
        const SendAttempt attempt = connection.trySend(message, length);
        if (attempt.sent >= 0 || attempt.listenerRefused) {
            return attempt;
        }
        if (attempts == 0) {
            logChannelLine(logWarning, channel,
                           "[%s] Retry send ipc error reason: ", attempt.reason);
        }
        platform::sleepMilliseconds(failedSendPause);
        ++attempts;
        if (attempts * static_cast<int>(failedSendPause) >= sendRetryWindow) {
            return attempt;
        }
    }
}

// The endpoint's listener runs as another user, who would get the envelope
// and could answer as the receiver, or in another login session, where it is
// not the receiver that the locks told of: nothing was sent to it.
int refuseForeignListener(const char *channel, const char *why) {
    logChannelLine(logWarning, channel, "[%s] IPC endpoint refused: ", why);
    return PELLANDRA_RESULT_LISTENER_NOT_OURS;
}

// The result of a send that the transport took `sent` bytes of, or refused.
int judgeSent(const char *channel, const SendAttempt &attempt, std::size_t length) {
    if (attempt.listenerRefused) {
        return refuseForeignListener(channel, attempt.reason);
    }
    const int sent = attempt.sent;
    if (sent < 0) {
        logChannelLine(logWarning, channel, "[%s] Send ipc state: ", "Fail");
        return PELLANDRA_RESULT_TRANSPORT_FAILED;
    }
    logChannelLine(logNormal, channel, "[%s] Send ipc state: ", "Success");
    if (static_cast<std::size_t>(sent) == length) {
        return PELLANDRA_RESULT_DELIVERED;
    }
    logChannelNumber(channel, "[%s] strlen(Message): ", static_cast<std::int32_t>(length));
    logChannelNumber(channel, "[%s] Send_State: ", sent);
    logChannelLine(logWarning, channel, "[%s] Send ipc state: ", "Truncated");
    return PELLANDRA_RESULT_TRANSPORT_FAILED;
}

// The envelope with its zero byte in a message of the transport, told in
// the log as it is about to be sent; nothing, with an allocation report, when
// no memory is left for it.
TransportMessage envelopeMessage(const char *channel, const char *envelope, std::size_t length) {
    logEnvelope(channel, envelope, length);
    TransportMessage message = PushConnection::copyToMessage(std::string_view(envelope, length));
    if (!message) {
        reportAllocationFailure();
    }
    return message;
}

// Sends the envelope over the kept connection toward the target, when one
// is kept for it and its pipe takes the envelope at once, or within moments.
// A kept connection that cannot take it is closed, and the caller makes a new
// one.
std::optional<int> deliverOnKept(const char *channel, const ConnectionTarget &target,
                                 const TransportMessage &message, std::size_t length) {
    std::optional<PushConnection> kept = takeKeptConnection(channel, target);
    if (!kept) {
        return std::nullopt;
    }
    SendAttempt attempt = kept->trySend(message, length);
    // The pipe takes the next message once the transport's thread has seen
    // the last write finish, which a loaded machine may not have run yet,
    // although that envelope was judged already. A pipe redialed meanwhile
    // is checked as the first one was.
    if (attempt.sent < 0 && !attempt.listenerRefused &&
        kept->waitUntilWritable(keptPipeWritableWait) != PushConnection::Readiness::TimedOut) {
        attempt = kept->trySend(message, length);
    }
    if (attempt.listenerRefused) {
        return refuseForeignListener(channel, attempt.reason);
    }
    if (attempt.sent < 0) {
        return std::nullopt;
    }
    keepConnection(channel, target, std::move(*kept));
    return judgeSent(channel, attempt, length);
}

// Sends the envelope with its zero byte: over the connection kept toward a
// target, or a new one, which is kept for the next send when there is a
// target and the transport took the envelope whole.
int deliver(const char *channel, const char *address, const char *envelope,
            const std::optional<ConnectionTarget> &target) {
    const std::size_t length = std::strlen(envelope) + 1;
    TransportMessage message;
    if (target) {
        message = envelopeMessage(channel, envelope, length);
        if (!message) {
            return PELLANDRA_RESULT_OUT_OF_MEMORY;
        }
        if (const std::optional<int> result = deliverOnKept(channel, *target, message, length)) {
            return *result;
        }
    }
    PushConnection connection = target ? connectForKeeping(address) : PushConnection(address);
    switch (connection.failure()) {
    case PushConnection::Failure::NoSocket:
        logChannelLine(logWarning, channel, "[%s] Create ipc state: ", "Fail");
        return PELLANDRA_RESULT_TRANSPORT_FAILED;
    case PushConnection::Failure::NotConnected:
        logChannelLine(logWarning, channel, "[%s] Connect ipc state: ", "Fail");
        return PELLANDRA_RESULT_TRANSPORT_FAILED;
    case PushConnection::Failure::None:
        break;
    }
    // A listener of another user is known once the connection is made:
    // the envelope is not even made ready for it.
    if (connection.waitUntilWritable(connectWaitMilliseconds) ==
        PushConnection::Readiness::ListenerRefused) {
        return refuseForeignListener(channel, connection.listenerRefusal());
    }
    if (!message && !(message = envelopeMessage(channel, envelope, length))) {
        return PELLANDRA_RESULT_OUT_OF_MEMORY;
    }
    const int result =
        judgeSent(channel, sendWithRetries(channel, connection, message, length), length);
    if (target && result == PELLANDRA_RESULT_DELIVERED) {
        keepConnection(channel, *target, std::move(connection));
    }
    return result;
}

// The receiver that a connection made now would reach, when it is one that
// a connection may be kept for: a claim that writes receipts, at an endpoint
// file that stands there now.
std::optional<ConnectionTarget> targetOf(const AwaitedEnvelope &receipt, const char *address) {
    if (!receipt.claim()) {
        return std::nullopt;
    }
    const std::optional<platform::LocalEndpointMark> mark = endpointMarkOf(address);
    if (!mark) {
        return std::nullopt;
    }
    return ConnectionTarget{*receipt.claim(), *mark};
}

// Where the envelope goes: the user's private endpoint of the channel when
// the claim found ready serves one, else the shared endpoint, which every
// receiver that announces none holds.
std::string addressFor(const char *channel, const ChannelNames &names,
                       const std::optional<AnnouncedClaim> &claim) {
    if (claim && claim->servesPrivate) {
        std::string why;
        if (std::optional<std::string> address = privateEndpointAddress(channel, why)) {
            return std::move(*address);
        }
        logChannelLine(logWarning, channel, "[%s] ",
                       "Private endpoint unavailable, sending to the shared endpoint: " + why);
    }
    return names.endpoint.text;
}

// Waits until the receiver is ready and delivers the envelope. Its
// fingerprint is on the receipt board before the receiver is seen ready, so
// that a claim that ends from then on tells the sender; the sender lock,
// held by the caller, keeps every other sender off the board meanwhile.
int deliverWithReceipt(const char *channel, const ChannelNames &names,
                       const PellandraMessage &message) {
    const PreparedEnvelope prepared = prepareEnvelope(message);
    const char *envelope = prepared.text.get();
    std::optional<AwaitedEnvelope> receipt;
    if (prepared.messageTime) {
        receipt = AwaitedEnvelope::expect(channel, envelope, *prepared.messageTime);
    }
    int result = PELLANDRA_RESULT_INTERNAL_ERROR;
    if (!waitUntilReceiverReady(channel, names)) {
        result = PELLANDRA_RESULT_RECEIVER_NOT_READY;
    } else if (acceptEnvelope(channel, prepared, result)) {
        std::optional<ConnectionTarget> target;
        std::string address = names.endpoint.text;
        if (receipt) {
            switch (receipt->lookAtReceiver()) {
            case AwaitedEnvelope::Expectation::Receipt:
                address = addressFor(channel, names, receipt->claim());
                target = targetOf(*receipt, address.c_str());
                break;
            case AwaitedEnvelope::Expectation::Unknown:
                break;
            case AwaitedEnvelope::Expectation::ClaimEnded:
                return receipt->claimEnded(channel);
            }
        }
        result = deliver(channel, address.c_str(), envelope, target);
        if (receipt && result == PELLANDRA_RESULT_DELIVERED) {
            return receipt->awaitVerdict(channel, result);
        }
        if (receipt && result == PELLANDRA_RESULT_TRANSPORT_FAILED) {
            return receipt->afterFailedSend(channel, result);
        }
    }
    if (receipt) {
        receipt->withdraw();
    }
    return result;
}

} // namespace

bool tookTheEnvelope(int sendResult) noexcept {
    switch (sendResult) {
    case PELLANDRA_RESULT_DELIVERED:
    case PELLANDRA_RESULT_ACTED_ON:
    case PELLANDRA_RESULT_RECEIVED_NOT_ACTED:
    case PELLANDRA_RESULT_REFUSED_STALE:
    case PELLANDRA_RESULT_REFUSED_DIGEST:
    case PELLANDRA_RESULT_REFUSED_UNREADABLE:
        return true;
    default:
        return false;
    }
}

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

    if (!receiverHoldsChannel(names)) {
        logChannelLine(logWarning, channel, "[%s] ", "Message receiver does not exist");
        return PELLANDRA_RESULT_NO_RECEIVER;
    }
    logChannelLine(logNormal, channel, "[%s] SendMessage target exist: ", channel);

    int result = PELLANDRA_RESULT_INTERNAL_ERROR;
    std::optional<LockHandle> senderLock = takeSenderLock(channel, names, result);
    if (!senderLock) {
        return result;
    }
    result = deliverWithReceipt(channel, names, *message);
    senderLock->release();
    return result;
}

} // namespace pellandra
