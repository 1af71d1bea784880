#include "PellandraIPC/ReceiverClaim.h"

#include "PellandraIPC/Channel.h"
#include "Tool/Log.h"
#include "platform/platform.h"

#include <atomic>
#include <new>
#include <vector>

namespace pellandra {
namespace {

std::atomic<bool> processEnding{false};

using ClaimsOfThread = std::vector<std::unique_ptr<ReceiverClaim>>;

void endClaimsOfThread(void *claims) {
    delete static_cast<ClaimsOfThread *>(claims);
}

// Each thread's claims, ended by the thread's end.
platform::ThreadEndSlot claimsSlot(endClaimsOfThread);

ClaimsOfThread *claimsOfThread() {
    return static_cast<ClaimsOfThread *>(claimsSlot.get());
}

} // namespace

ReceiverClaim::ReceiverClaim(std::string channel, Socket socket, BoundEndpoint endpoint,
                             LockHandle existLock, WideText readyLockName,
                             std::optional<ReceiptBoard> receipts)
    : channel_(std::move(channel)), socket_(std::move(socket)), endpoint_(std::move(endpoint)),
      existLock_(std::move(existLock)), readyLockName_(std::move(readyLockName)),
      receipts_(std::move(receipts)), process_(platform::processId()) {}

ReceiverClaim::~ReceiverClaim() {
    if (process_ != platform::processId() || processEnding.load(std::memory_order_acquire)) {
        // A forked child, whose locks are the parent's and where a call of
        // the transport would abort, or a process that is ending: the system
        // frees what the claim holds with the process.
        socket_.leaveToSystem();
        existLock_.close();
        return;
    }
    // A sender that waits learns first that its envelope will not be taken.
    // Then the socket, so that a receiver that takes the channel next finds
    // this one's endpoint going, not a live one that it could take for its own.
    if (receipts_) {
        receipts_->endClaim();
    }
    closeLater(std::move(socket_));
    existLock_.release();
}

bool ReceiverClaim::keepEndpointReachable() {
    if (stillReachable(endpoint_)) {
        return true;
    }
    if (bindAgain(socket_, endpoint_) == BindOutcome::Bound) {
        logChannelLine(logWarning, channel_.c_str(), "[%s] ",
                       "Endpoint removed under the receiver: bound again");
        reportedUnreachable_ = false;
        return true;
    }
    // Tried again at every check; told once until it succeeds.
    if (!reportedUnreachable_) {
        logChannelLine(logWarning, channel_.c_str(), "[%s] ",
                       "Endpoint removed under the receiver: it cannot be bound again yet");
        reportedUnreachable_ = true;
    }
    return false;
}

Answer ReceiverClaim::answer(const EnvelopeFingerprint &fingerprint, Verdict verdict) noexcept {
    return receipts_ ? receipts_->answer(fingerprint, verdict) : Answer::NotAwaited;
}

void ReceiverClaim::endBeforeExit() noexcept {
    socket_.close();
    if (receipts_) {
        receipts_->endClaim();
    }
}

LockAttempt ReceiverClaim::takeReadyLock(std::uint32_t timeoutMilliseconds) {
    if (!readyLock_) {
        LockAttempt attempt = takeLock(readyLockName_, timeoutMilliseconds);
        if (attempt.handle) {
            readyLock_ = std::move(attempt.handle);
        }
        return attempt;
    }
    LockAttempt attempt;
    attempt.failure = readyLock_->takeAgain(timeoutMilliseconds);
    return attempt;
}

void ReceiverClaim::giveBackReadyLock() {
    if (readyLock_) {
        readyLock_->giveBack();
    }
}

ReceiverClaim *findClaim(std::string_view channel) {
    if (ClaimsOfThread *claims = claimsOfThread()) {
        for (const std::unique_ptr<ReceiverClaim> &claim : *claims) {
            if (claim->channel() == channel) {
                return claim.get();
            }
        }
    }
    return nullptr;
}

ReceiverClaim *keepClaim(std::unique_ptr<ReceiverClaim> claim) {
    // The closing thread is started now, while nothing holds a lock of the
    // system, not first as a thread ends.
    prepareToCloseLater();
    ClaimsOfThread *claims = claimsOfThread();
    if (claims == nullptr) {
        claims = new (std::nothrow) ClaimsOfThread;
        if (claims == nullptr || !claimsSlot.set(claims)) {
            delete claims;
            reportAllocationFailure();
            return nullptr;
        }
    }
    claims->push_back(std::move(claim));
    return claims->back().get();
}

void markProcessEnding() noexcept {
    processEnding.store(true, std::memory_order_release);
}

} // namespace pellandra
