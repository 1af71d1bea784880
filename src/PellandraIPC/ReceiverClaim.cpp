#include "PellandraIPC/ReceiverClaim.h"

#include "PellandraIPC/Channel.h"
#include "Tool/Log.h"
#include "platform/platform.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

namespace pellandra {
namespace {

std::atomic<bool> processEnding{false};

// How often a receiver whose endpoint file is not watched looks at it.
constexpr int unwatchedCheckInterval = 1000;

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
      receipts_(std::move(receipts)), process_(platform::processId()) {
    watchEndpoint();
}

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

void ReceiverClaim::watchEndpoint() {
    watch_.reset();
    if (!platform::LocalEndpointWatch::needed()) {
        return;
    }
    std::string why;
    watch_ = platform::LocalEndpointWatch::start(endpoint_.path, why);
    if (!watch_) {
        // Told once until a watch can be made again.
        if (!reportedUnwatched_) {
            logChannelLine(logWarning, channel_.c_str(), "[%s] ",
                           "Endpoint file not watched, looked at every second: " + why);
            reportedUnwatched_ = true;
        }
        return;
    }
    reportedUnwatched_ = false;
    // The file may have been replaced between the bind and the watch's start.
    checkDue_ = true;
}

Received ReceiverClaim::receive(char *buffer, std::size_t size) {
    while (true) {
        std::memset(buffer, 0, size);
        if (!platform::LocalEndpointWatch::needed()) {
            return receiveWithin(socket_, buffer, size, -1);
        }
        const std::optional<int> descriptor = receiveDescriptorOf(socket_);
        // A look that is due waits for nothing, so that what waits in the
        // socket is taken first: binding again ends the connections of the old
        // listener, and what they still hold. Without a watch, or while the
        // endpoint cannot be bound again (its watch saw the old file go), the
        // endpoint is looked at now and then.
        const bool watched = watch_.has_value() && !reportedUnreachable_ && !checkDue_;
        const int timeout = checkDue_ ? 0 : watched ? -1 : unwatchedCheckInterval;
        const platform::ReceiveWait woken =
            descriptor
                ? platform::waitUntilReceivable(*descriptor, watched ? &*watch_ : nullptr, timeout)
                : platform::ReceiveWait::Failed;
        switch (woken) {
        case platform::ReceiveWait::Receivable: {
            const Received outcome = receiveNow(socket_, buffer, size);
            if (!outcome.timedOut) {
                return outcome;
            }
            // The message's connection closed before it was taken: nothing
            // was received, and nothing is told.
            break;
        }
        case platform::ReceiveWait::EndpointChanged:
            checkDue_ = true;
            break;
        case platform::ReceiveWait::TimedOut:
            checkDue_ = false;
            keepEndpointReachable();
            break;
        case platform::ReceiveWait::Failed: {
            // No descriptor of the transport to wait on, or the wait on it
            // could not be made: the transport's own receive waits, a second
            // at a time.
            const Received outcome = receiveWithin(socket_, buffer, size, unwatchedCheckInterval);
            if (!outcome.timedOut) {
                return outcome;
            }
            checkDue_ = false;
            keepEndpointReachable();
            break;
        }
        }
    }
}

bool ReceiverClaim::keepEndpointReachable() {
    // Forgotten before the look: a change after it wakes the next wait.
    if (watch_) {
        watch_->forgetChanges();
    }
    if (stillReachable(endpoint_)) {
        return true;
    }
    if (bindAgain(socket_, endpoint_) == BindOutcome::Bound) {
        logChannelLine(logWarning, channel_.c_str(), "[%s] ",
                       "Endpoint removed under the receiver: bound again");
        reportedUnreachable_ = false;
        watchEndpoint();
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
