#include "Tool/NamedLock.h"

#include "Tool/Log.h"

#include <cstdio>
#include <new>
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

// The handles that stay open until their thread ends.
thread_local std::vector<platform::NamedMutex> handlesKeptForThread;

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
        logWarning("Lock name cut at 511 characters for channel: ",
                   formatData("%s", suffix != nullptr ? suffix : ""));
    }
    return name;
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

void LockHandle::keepUntilThreadEnds() {
    if (!mutex_.isOpen()) {
        return;
    }
    for (const platform::NamedMutex &kept : handlesKeptForThread) {
        if (kept.sharesObjectWith(mutex_)) {
            // The thread owns the lock through the kept handle already (a
            // receiver called again on its thread): one take and one handle
            // keep it until the thread ends, however often it comes back.
            mutex_.release();
            mutex_.close();
            return;
        }
    }
    try {
        handlesKeptForThread.push_back(std::move(mutex_));
    } catch (const std::bad_alloc &) {
        // The handle stays here then and closes with this object; the lock
        // stays owned by the thread all the same.
        reportAllocationFailure();
    }
}

std::optional<LockHandle> getMutexLock(const WideText *lockName,
                                       std::uint32_t timeoutMilliseconds) {
    if (lockName == nullptr) {
        reportNullParameter("inputMutexLock");
        return std::nullopt;
    }
    const std::optional<WideText> userName = getCurrentUserName();
    if (!userName) {
        reportAllocationFailure();
        return std::nullopt;
    }
    std::optional<platform::NamedMutex> mutex;
    try {
        // "%s_%s": the user's name leads, so each user has objects of their own.
        const std::u16string_view lockText(lockName->c_str());
        WideText objectName;
        objectName.reserve(userName->size() + 1 + lockText.size());
        objectName.append(*userName).append(u"_").append(lockText);
        if (cutToLimit(objectName)) {
            logWarning("Lock object name cut at 511 characters", "");
        }
        mutex = platform::NamedMutex::createOrOpen(objectName);
    } catch (const std::bad_alloc &) {
        mutex.reset();
    }
    if (!mutex) {
        reportAllocationFailure();
        return std::nullopt;
    }
    // Only a plain take counts. Timed out, abandoned or failed, the handle is
    // closed. An abandoned wait made the thread the owner: that take is given
    // back at once, or the thread would keep the lock for the rest of its life
    // and every other waiter on the object would wait for it in vain.
    const platform::WaitResult result = mutex->wait(timeoutMilliseconds);
    if (result == platform::WaitResult::Abandoned) {
        mutex->release();
    }
    if (result != platform::WaitResult::Taken) {
        return std::nullopt;
    }
    return LockHandle(std::move(*mutex));
}

} // namespace pellandra

namespace pellandra {

LockFailure LockHandle::takeAgain(std::uint32_t timeoutMilliseconds) {
    const platform::WaitResult result = mutex_.wait(timeoutMilliseconds);
    switch (result) {
    case platform::WaitResult::Taken:
        return LockFailure::None;
    case platform::WaitResult::TimedOut:
        return LockFailure::TimedOut;
    case platform::WaitResult::Abandoned:
        mutex_.release();
        return LockFailure::Abandoned;
    default:
        return LockFailure::Unavailable;
    }
}

LockAttempt takeLock(const WideText &lockName, std::uint32_t timeoutMilliseconds) {
    const std::uint32_t started = platform::tickCount();
    LockAttempt attempt;
    attempt.handle = getMutexLock(&lockName, timeoutMilliseconds);
    if (attempt.handle) {
        return attempt;
    }
    const std::uint32_t elapsed = platform::tickCount() - started;
    attempt.failure = elapsed + 5 < timeoutMilliseconds ? LockFailure::Unavailable : LockFailure::TimedOut;
    if (attempt.failure == LockFailure::Unavailable) {
        attempt.reason = "the lock object cannot be had";
        platform::sleepMilliseconds(timeoutMilliseconds - elapsed);
    }
    return attempt;
}

} // namespace pellandra
