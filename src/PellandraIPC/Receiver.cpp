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

// Tries a receiver lock with attempts of 2000 ms and pauses of 100 ms, 601
// attempts and about 21 minutes at most. A lock that cannot be had at all
// gives up once the budget of such locks is spent. The lock, when taken, goes
// to `taken`.
template <typename Attempt>
int waitForReceiverLock(ChannelWait &wait, Attempt attempt,
                        std::optional<LockHandle> *taken = nullptr) {
    const LockWaitPace pace{receiverLockTimeout, failedAttemptPause,
                            attemptWindow / static_cast<int>(failedAttemptPause) + 1};
    LockWaitOutcome outcome = waitForLock(pace, attempt, [&](int) {
        wait.logWaitOnce();
        return !wait.expired();
    });
    switch (outcome.end) {
    case LockWaitOutcome::End::Taken:
        if (taken != nullptr) {
            *taken = std::move(outcome.handle);
        }
        return PELLANDRA_RESULT_SUCCESS;
    case LockWaitOutcome::End::Unavailable:
        logChannelLine(logWarning, wait.channel, "[%s] ",
                       "Receiver lock unavailable: " + outcome.reason);
        logChannelLine(logWarning, wait.channel, "[%s] ", "Enable message receiver fail");
        return PELLANDRA_RESULT_LOCK_UNAVAILABLE;
    case LockWaitOutcome::End::GaveUp:
        break;
    }
    logChannelLine(logWarning, wait.channel, "[%s] ", "Enable message receiver fail");
    return PELLANDRA_RESULT_CHANNEL_WAIT_EXPIRED;
}

enum class BindWait { Bound, Refused, StillHeld };

// Binds the endpoint. An address still held by an endpoint of the user's own
// (a receiver whose thread has ended or whose process is exiting, its socket
// not yet closed) is tried again for as long as one lock attempt takes;
// anything else in its way fails the bind at once.
BindWait bindWhenFree(ChannelWait &wait, Socket &socket, const char *address,
                      BoundEndpoint &bound) {
    const std::uint32_t started = platform::tickCount();
    while (true) {
        switch (bindForCurrentUser(socket, address, bound)) {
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

// The channel's receipt board, on which the claim answers senders; without
// one, senders get the transport's answer alone.
std::optional<ReceiptBoard> openReceipts(const char *channel) {
    std::string reason;
    std::optional<ReceiptBoard> board = ReceiptBoard::open(channel, reason);
    if (!board) {
        logChannelLine(logWarning, channel, "[%s] ",
                       "Receipts unavailable, senders get no verdict: " + reason);
    }
    return board;
}

// The user's private endpoint of the channel, which the claim binds beside
// the shared one; empty, with a warning line, when it cannot be had.
std::string privateAddressOf(const char *channel) {
    std::string why;
    std::optional<std::string> address = privateEndpointAddress(channel, why);
    if (!address) {
        logChannelLine(logWarning, channel, "[%s] ",
                       "Private endpoint unavailable, serving on the shared endpoint alone: " +
                           why);
        return {};
    }
    return std::move(*address);
}

// Binds the claim's endpoints: the private one first, then the shared one.
// A shared one that another account holds or planted leaves the claim to the
// private one alone, with one warning line, and it is tried again while the
// claim lives. One that stays held by an endpoint of the user's own is
// waited for as it always was (the private one is let go meanwhile): a
// receiver of an earlier build binds before it takes the exist lock. Without
// a private endpoint the shared one decides, as it always did.
BindWait bindEndpoints(ChannelWait &wait, Socket &socket, const EndpointAddress &shared,
                       ClaimEndpoints &endpoints) {
    ClaimEndpoint &own = endpoints.privately;
    if (own.wanted()) {
        BoundEndpoint bound;
        if (bindWhenFree(wait, socket, own.address.c_str(), bound) == BindWait::Bound) {
            own.bound = std::move(bound);
        } else {
            logChannelLine(logWarning, wait.channel, "[%s] ",
                           "Private endpoint cannot be bound, serving on the shared endpoint "
                           "alone: " +
                               own.address);
            own.reportedUnbound = true;
        }
    }
    endpoints.shared.address = shared.text;
    BoundEndpoint bound;
    const BindWait binding = bindWhenFree(wait, socket, shared.text, bound);
    if (binding == BindWait::Bound) {
        endpoints.shared.bound = std::move(bound);
        return BindWait::Bound;
    }
    if (!own.bound || binding == BindWait::StillHeld) {
        if (own.bound) {
            unbind(*own.bound);
            own.bound.reset();
        }
        return binding;
    }
    logChannelLine(logWarning, wait.channel, "[%s] ",
                   std::string("Shared endpoint taken, serving on the private endpoint alone: ") +
                       shared.text);
    endpoints.shared.reportedUnbound = true;
    return BindWait::Bound;
}

// Takes the exist lock and binds the endpoints; the claim is made only once
// both succeeded, and a failed bind gives the exist lock back. An address
// that stays held while this receiver holds the exist lock may be a receiver
// that binds before it takes the lock and now waits for this one: the lock is
// given back and waited for again, so that one of the two goes on, within the
// time that a lock wait may take.
ReceiverClaim *claimChannel(const char *channel, ChannelNames names, int &result) {
    Socket socket(SocketRole::Pull);
    if (!socket.valid()) {
        logChannelLine(logWarning, channel, "[%s] Create ipc state: ", "Fail");
        result = PELLANDRA_RESULT_SOCKET_FAILED;
        return nullptr;
    }
    ChannelWait wait{channel, "Wait for receiver get exist mutex lock"};
    std::optional<ReceiptBoard> receipts = openReceipts(channel);
    // Senders learn of the private endpoint from the board alone.
    const std::string privateAddress = receipts ? privateAddressOf(channel) : std::string();
    while (true) {
        std::optional<LockHandle> existLock;
        // The exist lock comes before the bind: a second receiver of the
        // channel would fail to bind a live endpoint instead of waiting.
        result = waitForReceiverLock(
            wait, [&](std::uint32_t timeout) { return takeLock(names.existLock, timeout); },
            &existLock);
        if (result != PELLANDRA_RESULT_SUCCESS) {
            return nullptr;
        }
        // Announced before the bind: a sender whose bytes this endpoint
        // accepts finds the announcement, and waits for the receipt.
        if (receipts) {
            receipts->announceClaim();
        }
        ClaimEndpoints endpoints;
        endpoints.privately.address = privateAddress;
        const BindWait binding = bindEndpoints(wait, socket, names.endpoint, endpoints);
        if (binding == BindWait::Bound) {
            ReceiverClaim *claim = keepClaim(std::make_unique<ReceiverClaim>(
                channel, std::move(socket), std::move(endpoints), std::move(*existLock),
                std::move(names.readyLock), std::move(receipts)));
            if (claim == nullptr) {
                result = PELLANDRA_RESULT_OUT_OF_MEMORY;
            }
            return claim;
        }
        if (receipts) {
            receipts->endClaim();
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

void logRefusedEnvelope(const char *channel, std::string_view received) {
    logChannelLine(logWarning, channel, "[%s] ", "Verify PellandraMessage fail");
    logChannelLine(logWarning, channel, "[%s] Message: ", received);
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
    claim.endBeforeExit();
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

// The verdict on an envelope that failed its checks.
Verdict refusalOf(EnvelopeCheck check) {
    switch (check) {
    case EnvelopeCheck::Stale:
        return Verdict::RefusedStale;
    case EnvelopeCheck::DigestMismatch:
        return Verdict::RefusedDigest;
    case EnvelopeCheck::Valid:
    case EnvelopeCheck::Unreadable:
    case EnvelopeCheck::NoMemory:
        break;
    }
    return Verdict::RefusedUnreadable;
}

// Tells the verdict on a refused envelope to its sender, when one waits.
void answerRefused(ReceiverClaim &claim, std::string_view received, Verdict verdict) {
    if (const std::optional<EnvelopeFingerprint> fingerprint = fingerprintEnvelope(received)) {
        claim.answer(*fingerprint, verdict);
    }
}

// Gives the verdict on a valid envelope before the receiver acts on it.
// False when its sender gave up on it: the envelope is dropped, as its
// sender was told that no receiver would act on it.
bool answerValid(ReceiverClaim &claim, std::string_view received, Verdict verdict) {
    const std::optional<EnvelopeFingerprint> fingerprint = fingerprintEnvelope(received);
    if (!fingerprint) {
        // Without its fingerprint the board cannot be asked: the envelope is
        // dropped rather than acted on behind the back of a sender that gave up.
        reportAllocationFailure();
        return false;
    }
    if (claim.answer(*fingerprint, verdict) == Answer::SenderGaveUp) {
        logChannelLine(logWarning, claim.channel().c_str(), "[%s] ",
                       "Envelope dropped: its sender gave up waiting for it");
        return false;
    }
    return true;
}

// Receives one envelope after another. The ready lock, taken once, stays held
// from one receive to the next, through the checks and lines of a message that
// does not end the call: a sender that probes meanwhile finds the receiver
// ready, and its envelope waits in the claim's socket for the next receive.
// The lock is given back only as an instruction ends the call, so a held ready
// lock always means that the receiver will receive again. Every envelope taken
// is judged, and its sender, when it waits, gets the verdict before the
// receiver acts.
int receiveUntilInstruction(ReceiverClaim &claim, PellandraFinalFunction finalFunction) {
    const char *channel = claim.channel().c_str();
    char received[receiveBufferSize];
    const int armed = takeReadyLock(claim);
    if (armed != PELLANDRA_RESULT_SUCCESS) {
        return armed;
    }
    while (true) {
        const Received outcome = claim.receive(received, sizeof received);
        if (outcome.failed) {
            // Nothing arrived: refused as the empty envelope it left.
            logRefusedEnvelope(channel, std::string_view());
            continue;
        }
        // The transport reports the whole length of a longer message while it
        // copies only what fits, without a terminator: refuse it whole.
        if (outcome.length >= receiveBufferSize) {
            const std::string_view whole(received, sizeof received);
            logRefusedEnvelope(channel, whole);
            answerRefused(claim, whole, Verdict::RefusedUnreadable);
            continue;
        }
        const std::string_view text(received);
        MessageRecord record = readEnvelope(received);
        const EnvelopeCheck check = checkEnvelope(record.get());
        if (check != EnvelopeCheck::Valid) {
            logRefusedEnvelope(channel, text);
            answerRefused(claim, text, refusalOf(check));
            continue;
        }
        logEnvelopeFields(channel, *record);
        const std::string_view instruction(record->Instruction);
        const bool suicide = instruction == suicideInstruction;
        const bool sleep = !suicide && instruction == sleepInstruction;
        const Verdict verdict = suicide || sleep ? Verdict::ActedOn : Verdict::ReceivedNotActed;
        if (!answerValid(claim, text, verdict) || verdict != Verdict::ActedOn) {
            continue;
        }
        claim.giveBackReadyLock();
        if (suicide) {
            return executeSuicide(claim, std::move(record), finalFunction);
        }
        logChannelLine(logNormal, channel, "[%s] ", "Execute sleep phase");
        return PELLANDRA_RESULT_RETURNED_ON_SLEEP;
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

    ReceiverClaim *claim = findClaim(channel);
    if (claim != nullptr) {
        claim->keepEndpointReachable();
    } else {
        int result = PELLANDRA_RESULT_INTERNAL_ERROR;
        claim = claimChannel(channel, nameChannel(channelName), result);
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
