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
// How often a receiver looks at its watched endpoint files all the same: a
// change that the watch did not tell (seen once under a loaded sanitizer
// run, its cause not found) leaves the endpoint unreachable no longer.
constexpr int watchedCheckInterval = 5000;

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

ReceiverClaim::ReceiverClaim(std::string channel, Socket socket, ClaimEndpoints endpoints,
                             LockHandle existLock, WideText readyLockName,
                             std::optional<ReceiptBoard> receipts)
    : channel_(std::move(channel)), socket_(std::move(socket)), endpoints_(std::move(endpoints)),
      existLock_(std::move(existLock)), readyLockName_(std::move(readyLockName)),
      receipts_(std::move(receipts)), process_(platform::processId()) {
    announceEndpoints();
    watchEndpoint();
}

void ReceiverClaim::announceEndpoints() noexcept {
    if (receipts_) {
        receipts_->announceEndpoints(endpoints_.shared.bound.has_value(),
                                     endpoints_.privately.bound.has_value());
    }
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
    for (const ClaimEndpoint *endpoint : {&endpoints_.shared, &endpoints_.privately}) {
        if (!endpoint->bound) {
            continue;
        }
        if (!watch_) {
            watch_ = platform::LocalEndpointWatch::start(endpoint->bound->path, why);
        } else if (!watch_->add(endpoint->bound->path, why)) {
            watch_.reset();
        }
        if (!watch_) {
            break;
        }
    }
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
        const bool unbound = (endpoints_.shared.wanted() && !endpoints_.shared.bound) ||
                             (endpoints_.privately.wanted() && !endpoints_.privately.bound);
        const bool watched = watch_.has_value() && !unbound && !checkDue_;
        const int timeout = checkDue_ ? 0 : watched ? watchedCheckInterval : unwatchedCheckInterval;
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
    const bool hadShared = endpoints_.shared.bound.has_value();
    const bool hadPrivate = endpoints_.privately.bound.has_value();
    const std::optional<platform::LocalEndpointMark> sharedMark =
        hadShared ? std::optional(endpoints_.shared.bound->mark) : std::nullopt;
    const std::optional<platform::LocalEndpointMark> privateMark =
        hadPrivate ? std::optional(endpoints_.privately.bound->mark) : std::nullopt;
    const bool sharedReached = keepReachable(endpoints_.shared, false);
    const bool privateReached = keepReachable(endpoints_.privately, true);
    const auto changed = [](const std::optional<platform::LocalEndpointMark> &before,
                            const ClaimEndpoint &endpoint) {
        return before.has_value() != endpoint.bound.has_value() ||
               (before && (before->device != endpoint.bound->mark.device ||
                           before->node != endpoint.bound->mark.node));
    };
    if (changed(sharedMark, endpoints_.shared) || changed(privateMark, endpoints_.privately)) {
        announceEndpoints();
        watchEndpoint();
    }
    return sharedReached && privateReached;
}

bool ReceiverClaim::keepReachable(ClaimEndpoint &endpoint, bool privately) {
    if (!endpoint.wanted() || (endpoint.bound && stillReachable(*endpoint.bound))) {
        return true;
    }
    const char *channel = channel_.c_str();
    const bool wasBound = endpoint.bound.has_value();
    if (!wasBound && heldByAnotherOwner(endpoint.address.c_str())) {
        // Still taken as it was when the claim began, or when it was lost.
        endpoint.reportedUnbound = true;
        return false;
    }
    BoundEndpoint bound = wasBound ? *endpoint.bound : BoundEndpoint{};
    const BindOutcome outcome = wasBound
                                    ? bindAgain(socket_, bound)
                                    : bindForCurrentUser(socket_, endpoint.address.c_str(), bound);
    // A listener closed by bindAgain is gone whatever came of the new one.
    endpoint.bound.reset();
    if (outcome == BindOutcome::Bound) {
        endpoint.bound = std::move(bound);
        endpoint.reportedUnbound = false;
        const char *line = privately  ? "Private endpoint removed under the receiver: bound again"
                           : wasBound ? "Endpoint removed under the receiver: bound again"
                                      : "Shared endpoint free again: bound";
        logChannelLine(logWarning, channel, "[%s] ", line);
        return true;
    }
    // Tried again at every check; told once until it succeeds.
    if (!endpoint.reportedUnbound && (wasBound || privately)) {
        logChannelLine(logWarning, channel, "[%s] ",
                       privately ? "Private endpoint removed under the receiver: it cannot be "
                                   "bound again yet"
                                 : "Endpoint removed under the receiver: it cannot be bound "
                                   "again yet");
    }
    endpoint.reportedUnbound = true;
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
