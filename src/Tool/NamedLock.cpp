#include "Tool/NamedLock.h"

#include "Message/Digest.h"
#include "Tool/Log.h"
#include "Tool/RecentlyUsed.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <utility>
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

struct KeptLockObject {
    explicit KeptLockObject(platform::NamedMutex mutex) : mutex(std::move(mutex)) {}

    // Whether the process keeps the object only for a take that no handle
    // will give back: a lock handle closed while its take was not given back,
    // and no other is open. The object then goes from the kept ones, so that
    // it is made afresh, as it would be once its last handle closed.
    bool onlyOwnedWithoutHandle() const noexcept {
        return openHandles.load(std::memory_order_acquire) == 0 &&
               closedWhileOwned.load(std::memory_order_acquire);
    }

    platform::NamedMutex mutex;
    std::atomic<int> openHandles{0}; // the lock handles that share it
    std::atomic<bool> closedWhileOwned{false};
};

namespace {

// The object handles that the process keeps, by object name. Used by every
// thread; a lock handle shares its entry, so that one that goes from here
// stays open while a lock handle has it. The handles that go close after the
// cache's mutex: closing asks the system.
class KeptLockObjects {
  public:
    // Enough for the three locks of a dozen channels; each kept handle may hold
    // a few descriptors of the system.
    static constexpr std::size_t limit = 36;

    explicit KeptLockObjects(std::int32_t process) : process_(process) {}

    // The objects of this process, a new set in a forked child: the parent's
    // handles are not the child's, and the parent's set may have been in use
    // by another thread at the fork. The parent's set stays behind, unused.
    static KeptLockObjects &ofProcess() {
        static std::atomic<KeptLockObjects *> current{nullptr};
        const std::int32_t process = platform::processId();
        KeptLockObjects *seen = current.load(std::memory_order_acquire);
        if (seen != nullptr && seen->process_ == process) {
            return *seen;
        }
        auto *made = new KeptLockObjects(process);
        if (current.compare_exchange_strong(seen, made, std::memory_order_acq_rel)) {
            return *made;
        }
        delete made;
        return *seen;
    }

    // The kept handle of the object name, when its name still leads to it.
    std::shared_ptr<KeptLockObject> find(const WideText &objectName) {
        std::optional<std::shared_ptr<KeptLockObject>> found = objects_.use(objectName);
        if (!found) {
            return nullptr;
        }
        // Checked outside the mutex: it asks the system.
        if ((*found)->onlyOwnedWithoutHandle() || !(*found)->mutex.stillNamed()) {
            objects_.takeIf(
                [&](const std::shared_ptr<KeptLockObject> &kept) { return kept == *found; });
            return nullptr;
        }
        return std::move(*found);
    }

    // Keeps the handle, or the one that another thread kept for the name
    // meanwhile. Handles kept only for a take that no handle gives back go,
    // and those beyond the limit, the least recently used first.
    std::shared_ptr<KeptLockObject> keep(const WideText &objectName,
                                         std::shared_ptr<KeptLockObject> object) {
        std::vector<std::shared_ptr<KeptLockObject>> dropped;
        return objects_.keepUnlessKept(
            objectName, std::move(object),
            [](const std::shared_ptr<KeptLockObject> &kept) {
                return kept->onlyOwnedWithoutHandle();
            },
            dropped);
    }

  private:
    const std::int32_t process_;
    RecentlyUsed<WideText, std::shared_ptr<KeptLockObject>> objects_{limit};
};

} // namespace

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

LockHandle::LockHandle(std::shared_ptr<KeptLockObject> object) noexcept
    : object_(std::move(object)), takes_(object_ ? 1 : 0) {
    if (object_) {
        object_->openHandles.fetch_add(1, std::memory_order_acq_rel);
    }
}

LockHandle::LockHandle(LockHandle &&other) noexcept
    : object_(std::move(other.object_)), takes_(std::exchange(other.takes_, 0)) {}

LockHandle &LockHandle::operator=(LockHandle &&other) noexcept {
    if (this != &other) {
        close();
        object_ = std::move(other.object_);
        takes_ = std::exchange(other.takes_, 0);
    }
    return *this;
}

bool LockHandle::isOpen() const noexcept {
    return object_ && object_->mutex.isOpen();
}

bool LockHandle::sharesObjectWith(const LockHandle &other) const noexcept {
    return object_ && other.object_ && object_->mutex.sharesObjectWith(other.object_->mutex);
}

void LockHandle::close() noexcept {
    if (!object_) {
        return;
    }
    if (takes_ > 0) {
        object_->closedWhileOwned.store(true, std::memory_order_release);
    }
    object_->openHandles.fetch_sub(1, std::memory_order_acq_rel);
    object_.reset();
    takes_ = 0;
}

bool LockHandle::release() {
    const bool released = giveBack();
    close();
    return released;
}

bool LockHandle::giveBack() {
    if (!object_ || !object_->mutex.release()) {
        return false;
    }
    if (takes_ > 0) {
        --takes_;
    }
    return true;
}

LockFailure LockHandle::takeAgain(std::uint32_t timeoutMilliseconds) {
    const Clock::time_point started = Clock::now();
    if (!object_) {
        waitOutTimeOut(started, timeoutMilliseconds);
        return LockFailure::Unavailable;
    }
    const LockFailure failure =
        settleWait(object_->mutex, object_->mutex.wait(timeoutMilliseconds));
    if (failure == LockFailure::None) {
        ++takes_;
    } else if (failure == LockFailure::Unavailable) {
        waitOutTimeOut(started, timeoutMilliseconds);
    }
    return failure;
}

namespace {

// The kept handle of the lock's object, opened and kept when there is none.
// Nothing, with the reason, when the object cannot be had.
std::shared_ptr<KeptLockObject> keptObjectOf(const WideText &userName, const WideText &lockName,
                                             std::string &reason) {
    try {
        const WideText objectName = userObjectName(userName, lockName);
        KeptLockObjects &kept = KeptLockObjects::ofProcess();
        if (std::shared_ptr<KeptLockObject> found = kept.find(objectName)) {
            return found;
        }
        platform::NamedMutexFailure refusal;
        std::optional<platform::NamedMutex> mutex = openLockObject(userName, lockName, refusal);
        if (!mutex) {
            reason = refusal.reason.empty() ? std::string("no memory") : std::move(refusal.reason);
            return nullptr;
        }
        return kept.keep(objectName, std::make_shared<KeptLockObject>(std::move(*mutex)));
    } catch (const std::bad_alloc &) {
        reason = "no memory";
        return nullptr;
    }
}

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
    std::shared_ptr<KeptLockObject> object = keptObjectOf(*userName, lockName, attempt.reason);
    if (!object) {
        return attempt;
    }
    opened = true;
    attempt.failure = settleWait(object->mutex, object->mutex.wait(timeoutMilliseconds));
    if (attempt.failure == LockFailure::Unavailable) {
        attempt.reason = "the wait failed";
    } else if (attempt.failure == LockFailure::None) {
        attempt.handle.emplace(std::move(object));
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
