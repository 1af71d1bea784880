// Receiving on a channel: claim it, then receive, verify and act on envelopes
// until the sleep or the suicide instruction ends the call.
#include "Message/Reader.h"
#include "Message/Verify.h"
#include "PellandraIPC/Channel.h"
#include "PellandraIPC/LastResult.h"
#include "PellandraIPC/Messaging.h"
#include "PellandraIPC/ReceiverClaim.h"
#include "PellandraIPC/Transport.h"
#include "Tool/Log.h"
#include "Tool/LogStartup.h"
#include "Tool/NamedLock.h"
#include "platform/platform.h"

#include <nng/compat/nanomsg/nn.h>
#include <nng/compat/nanomsg/pipeline.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace pellandra {
namespace {

constexpr std::uint32_t receiverLockTimeout = 2000;
constexpr std::uint32_t failedAttemptPause = 100;
constexpr int attemptWindow = 60000;
// The longest a lock wait may take: 601 attempts of 2000 ms and 600 pauses.
constexpr std::uint32_t lockWaitLimit =
    (attemptWindow / failedAttemptPause + 1) * receiverLockTimeout + attemptWindow;
// A bind that finds the endpoint still held by a receiver of the user's own
// that is going tries again at this pace.
constexpr std::uint32_t bindRetryPause = 50;
// A receive waits this long at a time, then looks whether peers still reach
// the endpoint.
constexpr int endpointCheckInterval = 1000;
constexpr std::size_t receiveBufferSize = 4096;
constexpr std::string_view suicideInstruction = PELLANDRA_INSTRUCTION_SUICIDE;
constexpr std::string_view sleepInstruction = PELLANDRA_INSTRUCTION_SLEEP;

// A wait for the channel: the first failed attempt of each wait logs its line.
struct ChannelWait {
    const char *channel;
    const char *waitLine;
    std::uint32_t started = platform::tickCount();
    bool waitLogged = false;

    void logWaitOnce() {
        if (!waitLogged) {
            logChannelLine(logWarning, channel, "[%s] ", waitLine);
            waitLogged = true;
        }
    }

    // Whether the wait, from its start, has taken as long as a lock wait may.
    bool expired() const { return platform::tickCount() - started >= lockWaitLimit; }
};

// Tries a receiver lock with attempts of 2000 ms and pauses of 100 ms, for
// about 21 minutes at most. A lock that cannot be had at all gives up once the
// budget of such locks is spent.
template <typename Attempt> int waitForReceiverLock(ChannelWait &wait, Attempt attempt) {
    UnavailableLockWait unavailable;
    for (int index = 0;; ++index) {
        const LockAttempt outcome = attempt(unavailable.startAttempt(receiverLockTimeout));
        if (outcome.failure == LockFailure::None) {
            return PELLANDRA_RESULT_SUCCESS;
        }
        wait.logWaitOnce();
        if (unavailable.spent(outcome.failure)) {
            formatData("Receiver lock unavailable: %s", outcome.reason.c_str());
            formatHead("[%s] ", wait.channel);
            logWarning(logHeadBuffer, logDataBuffer);
            logChannelLine(logWarning, wait.channel, "[%s] ", "Enable message receiver fail");
            return PELLANDRA_RESULT_LOCK_UNAVAILABLE;
        }
        if (index * static_cast<int>(failedAttemptPause) >= attemptWindow || wait.expired()) {
            logChannelLine(logWarning, wait.channel, "[%s] ", "Enable message receiver fail");
            return PELLANDRA_RESULT_CHANNEL_WAIT_EXPIRED;
        }
        platform::sleepMilliseconds(failedAttemptPause);
    }
}

enum class BindWait { Bound, Refused, StillHeld };

// Binds the endpoint. An address still held by an endpoint of the user's own
// (a receiver whose thread has ended or whose process is exiting, its socket
// not yet closed) is tried again for as long as one lock attempt takes;
// anything else in its way fails the bind at once.
BindWait bindWhenFree(ChannelWait &wait, Socket &socket, const EndpointAddress &endpoint,
                      BoundEndpoint &bound) {
    const std::uint32_t started = platform::tickCount();
    while (true) {
        switch (bindForCurrentUser(socket, endpoint.text, bound)) {
        case BindOutcome::Bound:
            return BindWait::Bound;
        case BindOutcome::Refused:
            return BindWait::Refused;
        case BindOutcome::HeldByClosingEndpoint:
            break;
        }
        wait.logWaitOnce();
        if (platform::tickCount() - started >= receiverLockTimeout) {
            return BindWait::StillHeld;
        }
        platform::sleepMilliseconds(bindRetryPause);
    }
}

// Takes the exist lock and binds the endpoint; the claim is made only once
// both succeeded, and a failed bind gives the exist lock back. An address
// that stays held while this receiver holds the exist lock may be a receiver
// that binds before it takes the lock and now waits for this one: the lock is
// given back and waited for again, so that one of the two goes on, within the
// time that a lock wait may take.
ReceiverClaim *claimChannel(const char *channel, const char *channelName,
                            const EndpointAddress &endpoint, int &result) {
    Socket socket(NN_PULL);
    if (!socket.valid()) {
        logChannelLine(logWarning, channel, "[%s] Create ipc state: ", "Fail");
        result = PELLANDRA_RESULT_SOCKET_FAILED;
        return nullptr;
    }
    const WideText existLockName = buildLockName(existLockPrefix, channelName);
    ChannelWait wait{channel, "Wait for receiver get exist mutex lock"};
    BoundEndpoint bound;
    while (true) {
        std::optional<LockHandle> existLock;
        // The exist lock comes before the bind: a second receiver of the
        // channel would fail to bind a live endpoint instead of waiting.
        result = waitForReceiverLock(wait, [&](std::uint32_t timeout) {
            LockAttempt attempt = takeLock(existLockName, timeout);
            existLock = std::move(attempt.handle);
            return attempt;
        });
        if (result != PELLANDRA_RESULT_SUCCESS) {
            return nullptr;
        }
        const BindWait binding = bindWhenFree(wait, socket, endpoint, bound);
        if (binding == BindWait::Bound) {
            ReceiverClaim *claim = keepClaim(std::make_unique<ReceiverClaim>(
                channel, std::move(socket), std::move(bound), std::move(*existLock),
                buildLockName(readyLockPrefix, channelName)));
            if (claim == nullptr) {
                result = PELLANDRA_RESULT_OUT_OF_MEMORY;
            }
            return claim;
        }
        existLock->release();
        if (binding == BindWait::Refused || wait.expired()) {
            logChannelLine(logWarning, channel, "[%s] Bind ipc state: ", "Fail");
            result = PELLANDRA_RESULT_BIND_FAILED;
            return nullptr;
        }
        platform::sleepMilliseconds(failedAttemptPause);
    }
}

int takeReadyLock(ReceiverClaim &claim) {
    ChannelWait wait{claim.channel().c_str(), "Wait for ReadyLockChannel mutex lock"};
    return waitForReceiverLock(wait,
                               [&](std::uint32_t timeout) { return claim.takeReadyLock(timeout); });
}

// Waits until an envelope can be received, making sure meanwhile that peers
// still reach the endpoint: a socket file removed under a waiting receiver
// would leave it alive and unreachable.
void waitForEnvelope(ReceiverClaim &claim) {
    while (!waitUntilReadable(claim.socket(), endpointCheckInterval)) {
        claim.keepEndpointReachable();
    }
}

void logRefusedEnvelope(const char *channel, std::string_view received) {
    logChannelLine(logWarning, channel, "[%s] ", "Verify PellandraMessage fail");
    formatHead("[%s] Message: ", channel);
    copyBounded(logDataBuffer, textBufferSize, received.substr(0, received.find('\0')));
    logWarning(logHeadBuffer, logDataBuffer);
}

void logEnvelopeFields(const char *channel, const PellandraMessage &record) {
    logChannelLine(logWarning, channel, "[%s] Receive nanomsg from: ", record.From);
    logChannelLine(logNormal, channel, "[%s] Receive To: ", record.To);
    logChannelLine(logNormal, channel, "[%s] Receive instruction: ", record.Instruction);
    logChannelLine(logNormal, channel, "[%s] Receive message: ", record.Message);
}

[[noreturn]] void endProcess(ReceiverClaim &claim, MessageRecord record) {
    const char *channel = claim.channel().c_str();
    logChannelLine(logNormal, channel, "[%s] ", "Exit mode");
    // The socket is closed while the process still runs; the exist lock
    // stays held until the process is gone, so that a receiver that waits
    // for the channel binds only once nothing of this one is left.
    claim.closeSocket();
    record.reset();
    markProcessEnding();
    setLastResult(PELLANDRA_RESULT_EXIT_MODE);
    std::exit(0);
}

int executeSuicide(ReceiverClaim &claim, MessageRecord record,
                   PellandraFinalFunction finalFunction) {
    const char *channel = claim.channel().c_str();
    logChannelLine(logNormal, channel, "[%s] ", "Execute suicide phase");
    if (finalFunction == nullptr) {
        endProcess(claim, std::move(record));
    }
    logChannelLine(logNormal, channel, "[%s] ", "Final function mode");
    finalFunction();
    return PELLANDRA_RESULT_FINAL_FUNCTION_RAN;
}

// Receives one envelope after another. The ready lock, taken once, stays held
// from one receive to the next, through the checks and lines of a message that
// does not end the call: a sender that probes meanwhile finds the receiver
// ready, and its envelope waits in the claim's socket for the next receive.
// The lock is given back only as an instruction ends the call, so a held ready
// lock always means that the receiver will receive again.
int receiveUntilInstruction(ReceiverClaim &claim, PellandraFinalFunction finalFunction) {
    const char *channel = claim.channel().c_str();
    char received[receiveBufferSize];
    const int armed = takeReadyLock(claim);
    if (armed != PELLANDRA_RESULT_SUCCESS) {
        return armed;
    }
    while (true) {
        waitForEnvelope(claim);
        std::memset(received, 0, sizeof received);
        const int length = nn_recv(claim.socket().get(), received, sizeof received, 0);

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
        logEnvelopeFields(channel, *record);
        const std::string_view instruction(record->Instruction);
        if (instruction == suicideInstruction) {
            claim.giveBackReadyLock();
            return executeSuicide(claim, std::move(record), finalFunction);
        }
        if (instruction == sleepInstruction) {
            claim.giveBackReadyLock();
            logChannelLine(logNormal, channel, "[%s] ", "Execute sleep phase");
            return PELLANDRA_RESULT_RETURNED_ON_SLEEP;
        }
    }
}

} // namespace

int runReceiver(const char *channelName, PellandraFinalFunction finalFunction) {
    initLog();
    if (const std::optional<ChannelRefusal> refusal = checkChannelName(channelName)) {
        logChannelRefused(channelName, *refusal, "Receiver:");
        return refusal->result;
    }
    if (!transportUsableHere()) {
        logChannelLine(logWarning, channelName, "[%s] ",
                       "Receiver refused: a forked child may not use the transport of its parent");
        return PELLANDRA_RESULT_FORKED_CHILD;
    }
    char channel[textBufferSize] = {};
    copyBounded(channel, sizeof channel, channelName);
    const EndpointAddress endpoint = buildEndpointAddress(channel);

    ReceiverClaim *claim = findClaim(channel);
    if (claim != nullptr) {
        claim->keepEndpointReachable();
    } else {
        int result = PELLANDRA_RESULT_INTERNAL_ERROR;
        claim = claimChannel(channel, channelName, endpoint, result);
        if (claim == nullptr) {
            return result;
        }
    }
    // A call that finds its thread's claim writes the lines of a first call.
    logChannelLine(logNormal, channel, "[%s] Binding channel: ", channel);
    logChannelLine(logWarning, channel, "[%s] ", "Enable receiver get exist mutex lock");
    return receiveUntilInstruction(*claim, finalFunction);
}

} // namespace pellandra
