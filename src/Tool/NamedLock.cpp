#include "Tool/NamedLock.h"

#include "Message/Digest.h"
#include "Tool/Log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <vector>

namespace pellandra {
namespace {

// The most characters a wide text buffer of 512 characters holds before its terminator.
constexpr std::size_t wideTextLimit = textBufferSize - 1;

bool isHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

// Cuts a wide text to the buffer's limit, never between the two halves of a pair.
bool cutToLimit(WideText &text) {
    if (text.size() <= wideTextLimit) {
        return false;
    }
    std::size_t length = wideTextLimit;
    if (isHighSurrogate(text[length - 1])) {
        --length;
    }
    text.resize(length);
    return true;
}

} // namespace

EndpointAddress buildEndpointAddress(const char *channelName) {
    EndpointAddress address;
    const int length = std::snprintf(address.text, sizeof address.text, "ipc:///tmp/%s.ipc",
                                     channelName != nullptr ? channelName : "(null)");
    if (length >= static_cast<int>(sizeof address.text)) {
        logWarning("Endpoint address cut at 511 bytes: ", address.text);
    }
    return address;
}

WideText buildLockName(std::u16string_view prefix, const char *suffix) {
    WideText name(prefix.substr(0, wideTextLimit));
    if (const std::optional<WideText> converted = utf8ToWide(suffix)) {
        // One character more than fits tells that the name had to be cut.
        name.append(converted->substr(0, wideTextLimit + 1 - name.size()));
    }
    if (cutToLimit(name)) {
        // The channel name is of any length: the line holds what fits the buffer.
        logCutLine(logWarning, "Lock name cut at 511 characters for channel: ",
                   suffix != nullptr ? suffix : "");
    }
    return name;
}

std::array<std::uint8_t, 16> lockObjectFingerprint(std::u16string_view objectName) {
    std::string bytes;
    bytes.reserve(objectName.size() * 2);
    for (const char16_t unit : objectName) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    const auto digest = digestBytes(bytes);
    if (!digest) {
        throw std::bad_alloc();
    }
    std::array<std::uint8_t, 16> fingerprint{};
    std::copy_n(digest->begin(), fingerprint.size(), fingerprint.begin());
    return fingerprint;
}

std::optional<WideText> getCurrentUserName() {
    try {
        std::optional<WideText> name = platform::currentUserName();
        // The name must fit the 512-character buffer that it is fetched into.
        if (!name || name->size() > wideTextLimit) {
            return std::nullopt;
        }
        return name;
    } catch (const std::bad_alloc &) {
        reportAllocationFailure();
        return std::nullopt;
    }
}

bool LockHandle::release() {
    const bool released = mutex_.release();
    mutex_.close();
    return released;
}

namespace {

// Tells once per process per folder that the user's folder of locks is
// refused, naming it and its owner, so that the user or an administrator can
// remove it.
void warnOfRefusedFolder(const platform::NamedMutexFailure &failure) {
    static std::mutex mutex;
    static std::set<std::string> *const warned = new std::set<std::string>;
    {
        std::lock_guard lock(mutex);
        if (!warned->insert(failure.refusedFolder).second) {
            return;
        }
    }
    logCutLine(logWarning,
               "Lock folder refused, no lock can be had until it is removed: ", failure.reason);
}

// The name of a user's object: "%s_%s", the user's name leads, so each user
// has objects of their own. Throws std::bad_alloc when memory runs out.
WideText userObjectName(const WideText &userName, const WideText &name) {
    const std::u16string_view nameText(name.c_str());
    WideText objectName;
    objectName.reserve(userName.size() + 1 + nameText.size());
    objectName.append(userName).append(u"_").append(nameText);
    if (cutToLimit(objectName)) {
        logWarning("Lock object name cut at 511 characters", "");
    }
    return objectName;
}

// Opens the object of the lock. Nothing with the reason in `failure` when it
// cannot be had.
std::optional<platform::NamedMutex> openLockObject(const WideText &userName,
                                                   const WideText &lockName,
                                                   platform::NamedMutexFailure &failure) {
    try {
        std::optional<platform::NamedMutex> mutex = platform::NamedMutex::createOrOpen(
            userObjectName(userName, lockName), lockObjectFingerprint, &failure);
        if (!mutex && !failure.refusedFolder.empty()) {
            warnOfRefusedFolder(failure);
        }
        return mutex;
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

// What a wait came to. Only a plain take counts. An abandoned wait made the
// thread the owner: that take is given back at once, or the thread would keep
// the lock for the rest of its life and every other waiter on the object would
// wait for it in vain.
LockFailure settleWait(platform::NamedMutex &mutex, platform::WaitResult result) {
    switch (result) {
    case platform::WaitResult::Taken:
        return LockFailure::None;
    case platform::WaitResult::TimedOut:
        return LockFailure::TimedOut;
    case platform::WaitResult::Abandoned:
        mutex.release();
        return LockFailure::Abandoned;
    case platform::WaitResult::Failed:
        break;
    }
    return LockFailure::Unavailable;
}

using Clock = std::chrono::steady_clock;

// Lets the rest of the time-out pass, so that an attempt on a lock that cannot
// be had takes as long as a timed-out one.
void waitOutTimeOut(Clock::time_point started, std::uint32_t timeoutMilliseconds) {
    const auto deadline = started + std::chrono::milliseconds(timeoutMilliseconds);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() > 0) {
        platform::sleepMilliseconds(static_cast<std::uint32_t>(left.count()));
    }
}

LockAttempt unavailable(Clock::time_point started, std::uint32_t timeoutMilliseconds,
                        std::string reason) {
    waitOutTimeOut(started, timeoutMilliseconds);
    LockAttempt attempt;
    attempt.failure = LockFailure::Unavailable;
    attempt.reason = std::move(reason);
    return attempt;
}

} // namespace

bool LockHandle::giveBack() {
    return mutex_.release();
}

LockFailure LockHandle::takeAgain(std::uint32_t timeoutMilliseconds) {
    const Clock::time_point started = Clock::now();
    const LockFailure failure = settleWait(mutex_, mutex_.wait(timeoutMilliseconds));
    if (failure == LockFailure::Unavailable) {
        waitOutTimeOut(started, timeoutMilliseconds);
    }
    return failure;
}

namespace {

// One attempt to take the lock, as both forms below make it: without a line
// of its own and without waiting out the time-out of a lock that cannot be
// had. `opened` tells whether the lock's object could be had at all.
LockAttempt attemptLock(const WideText &lockName, std::uint32_t timeoutMilliseconds, bool &opened) {
    opened = false;
    LockAttempt attempt;
    attempt.failure = LockFailure::Unavailable;
    const std::optional<WideText> userName = getCurrentUserName();
    if (!userName) {
        attempt.reason = "no user name";
        return attempt;
    }
    platform::NamedMutexFailure refusal;
    std::optional<platform::NamedMutex> mutex = openLockObject(*userName, lockName, refusal);
    if (!mutex) {
        attempt.reason =
            refusal.reason.empty() ? std::string("no memory") : std::move(refusal.reason);
        return attempt;
    }
    opened = true;
    attempt.failure = settleWait(*mutex, mutex->wait(timeoutMilliseconds));
    if (attempt.failure == LockFailure::Unavailable) {
        attempt.reason = "the wait failed";
    } else if (attempt.failure == LockFailure::None) {
        attempt.handle.emplace(std::move(*mutex));
    }
    return attempt;
}

} // namespace

std::optional<LockHandle> getMutexLock(const WideText *lockName,
                                       std::uint32_t timeoutMilliseconds) {
    if (lockName == nullptr) {
        reportNullParameter("inputMutexLock");
        return std::nullopt;
    }
    bool opened = false;
    LockAttempt attempt = attemptLock(*lockName, timeoutMilliseconds, opened);
    if (!opened) {
        reportAllocationFailure();
    }
    // Timed out, abandoned or failed, the handle is closed.
    return std::move(attempt.handle);
}

bool lockIsFree(const WideText *lockName) {
    if (lockName == nullptr) {
        reportNullParameter("inputMutexLock");
        return false;
    }
    bool opened = false;
    LockAttempt attempt = attemptLock(*lockName, 0, opened);
    if (!opened) {
        reportAllocationFailure();
    }
    if (attempt.handle) {
        attempt.handle->release();
        return true;
    }
    // Its owner ended holding it: the take was given back, and nobody holds it.
    return attempt.failure == LockFailure::Abandoned;
}

LockAttempt takeLock(const WideText &lockName, std::uint32_t timeoutMilliseconds) {
    const Clock::time_point started = Clock::now();
    try {
        bool opened = false;
        LockAttempt attempt = attemptLock(lockName, timeoutMilliseconds, opened);
        if (attempt.failure == LockFailure::Unavailable) {
            waitOutTimeOut(started, timeoutMilliseconds);
        }
        return attempt;
    } catch (const std::bad_alloc &) {
        // A text this short needs no memory of its own.
        return unavailable(started, timeoutMilliseconds, "no memory");
    }
}

std::optional<platform::SharedBoard> openUserBoard(const WideText &boardName, std::size_t size,
                                                   std::string &reason) {
    const std::optional<WideText> userName = getCurrentUserName();
    if (!userName) {
        reason = "no user name";
        return std::nullopt;
    }
    try {
        platform::NamedMutexFailure failure;
        std::optional<platform::SharedBoard> board = platform::SharedBoard::createOrOpen(
            userObjectName(*userName, boardName), lockObjectFingerprint, size, &failure);
        if (!board) {
            if (!failure.refusedFolder.empty()) {
                warnOfRefusedFolder(failure);
            }
            reason = std::move(failure.reason);
        }
        return board;
    } catch (const std::bad_alloc &) {
        reason = "no memory";
        return std::nullopt;
    }
}

std::uint32_t UnavailableLockWait::startAttempt(std::uint32_t timeout) noexcept {
    attemptStarted_ = platform::tickCount();
    if (!unavailableSince_) {
        return timeout;
    }
    const std::uint32_t used = attemptStarted_ - *unavailableSince_;
    return used >= unavailableLockBudget ? 0 : std::min(timeout, unavailableLockBudget - used);
}

bool UnavailableLockWait::spent(LockFailure failure) noexcept {
    if (failure != LockFailure::Unavailable) {
        unavailableSince_.reset();
        return false;
    }
    if (!unavailableSince_) {
        unavailableSince_ = attemptStarted_;
    }
    return platform::tickCount() - *unavailableSince_ >= unavailableLockBudget;
}

} // namespace pellandra
