#include "PellandraIPC/ReceiverClaim.h"

#include "platform/platform.h"

#include <atomic>
#include <vector>

namespace pellandra {
namespace {

std::atomic<bool> processEnding{false};

// Destroyed when the thread ends, which ends its claims.
thread_local std::vector<std::unique_ptr<ReceiverClaim>> claimsOfThread;

} // namespace

ReceiverClaim::ReceiverClaim(std::string channel, Socket socket, LockHandle existLock,
                             WideText readyLockName)
    : channel_(std::move(channel)), socket_(std::move(socket)), existLock_(std::move(existLock)),
      readyLockName_(std::move(readyLockName)), process_(platform::processId()) {}

ReceiverClaim::~ReceiverClaim() {
    if (process_ != platform::processId()) {
        // A forked child: the locks are the parent's, and a call of the
        // transport would abort the child.
        socket_.leaveToSystem();
        return;
    }
    existLock_.release();
    // The initial thread's claims end inside exit(), with the process.
    if (processEnding.load(std::memory_order_acquire) || platform::isInitialThread()) {
        socket_.leaveToSystem();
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
    for (const std::unique_ptr<ReceiverClaim> &claim : claimsOfThread) {
        if (claim->channel() == channel) {
            return claim.get();
        }
    }
    return nullptr;
}

ReceiverClaim &keepClaim(std::unique_ptr<ReceiverClaim> claim) {
    claimsOfThread.push_back(std::move(claim));
    return *claimsOfThread.back();
}

void markProcessEnding() noexcept {
    processEnding.store(true, std::memory_order_release);
}

} // namespace pellandra
