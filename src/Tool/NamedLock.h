// Channel names and the user-scoped named locks a sender and a receiver meet by.
//
// From a channel name come the transport's endpoint address and the names of
// three locks; the object of a lock is named by the user's name, "_" and the
// lock name, so the locks of one user never meet those of another.
#pragma once

#include "Tool/Text.h"
#include "platform/platform.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pellandra {

// Held by the receiver while it waits for one message.
inline constexpr std::u16string_view readyLockPrefix = u"MessageReceiver_ReadyLockChannel_";
// Held by the receiver's thread for as long as the thread lives.
inline constexpr std::u16string_view existLockPrefix = u"MessageReceiver_ExistLockChannel_";
// Held by a sender while it delivers; its suffix is the channel name's digest text.
inline constexpr std::u16string_view senderLockPrefix = u"Sender_LockChannel_";

// The endpoint address "ipc:///tmp/%s.ipc" in a zero-filled 512-byte buffer.
struct EndpointAddress {
    char text[textBufferSize] = {};
};

// The address of the channel: the name byte for byte, "(null)" for an absent
// one. A name of more than 496 bytes is cut with the address at 511 bytes, and
// a warning line tells it.
EndpointAddress buildEndpointAddress(const char *channelName);

// The prefix followed by the suffix converted from UTF-8; the bare prefix when
// the suffix is absent. A lock name holds at most 511 characters: a longer one
// is cut, and a warning line tells it.
WideText buildLockName(std::u16string_view prefix, const char *suffix);

// The fingerprint of a lock object's name, which the system's objects go by
// where the name is too long to be held whole: the first 16 bytes of the
// SHA-512 digest of its UTF-16 units, low byte first. Every build gives these
// bytes, so that processes of all builds meet at one object. Throws
// std::bad_alloc when memory runs out.
std::array<std::uint8_t, 16> lockObjectFingerprint(std::u16string_view objectName);

// The current user's name as a new text, or nothing: with an allocation report
// when memory runs out, silently when the system cannot tell the name or it is
// longer than 511 characters.
std::optional<WideText> getCurrentUserName();

// Why a lock attempt did not take the lock.
enum class LockFailure {
    None,        // taken
    TimedOut,    // another thread owns it still
    Abandoned,   // its owner ended holding it; the take was given back, so it is free now
    Unavailable, // the lock cannot be had at all: no object, no space, no descriptor, ...
};

// A handle of a lock's object that the process keeps open between calls, so
// that taking the lock again is a try on the object, not an opening of it;
// shared by the lock handles of all threads (ownership is each thread's own).
struct KeptLockObject;

// An open handle to a lock that the calling thread owns. Move-only. The
// destructor closes the handle without giving the lock back, like
// CloseHandle alone.
//
// The handle shares the object handle that the process keeps for the lock's
// name. One closed while a take of it is not given back leaves the lock owned
// with no handle of its own: the process then stops keeping its object, so
// that, once the owner's handles are all gone elsewhere too, the object goes
// as it would have gone without the kept one.
class LockHandle {
  public:
    explicit LockHandle(std::shared_ptr<KeptLockObject> object) noexcept;
    LockHandle(LockHandle &&other) noexcept;
    LockHandle &operator=(LockHandle &&other) noexcept;
    LockHandle(const LockHandle &) = delete;
    LockHandle &operator=(const LockHandle &) = delete;
    ~LockHandle() { close(); }

    // Gives one take of the lock back, from the thread that took it, and closes
    // the handle. False when the calling thread did not own the lock; the
    // handle is closed all the same. Also from a thread-end action of the
    // owning thread: the lock is then found free, not abandoned.
    bool release();

    // Gives one take of the lock back, from the thread that took it, and keeps
    // the handle open for a later takeAgain. False when the calling thread did
    // not own the lock.
    bool giveBack();

    // Takes the lock again through the open handle within the time-out, with
    // the outcomes of takeLock: None once the calling thread owns it;
    // Abandoned with the take given back; Unavailable (also for a closed
    // handle) only after the whole time-out.
    LockFailure takeAgain(std::uint32_t timeoutMilliseconds);

    // Closes the handle without giving the lock back. Never waits for
    // another thread, so that a thread-end action may close it.
    void close() noexcept;

    bool isOpen() const noexcept;

    // Whether both handles are open on one and the same lock object.
    bool sharesObjectWith(const LockHandle &other) const noexcept;

  private:
    std::shared_ptr<KeptLockObject> object_;
    int takes_ = 0; // takes through this handle not given back
};

// Takes the lock of this name (without the user part) within the time-out;
// 0 tests it once. Returns the handle once the calling thread owns the lock.
// The process keeps the handles of the objects that it used last open, a few
// dozen at most, and uses one again as long as the name still leads to its
// object; a forked child opens its own.
// Nothing when the name is absent (a null-parameter report), when there is no
// user name or the system refuses the object (an allocation report), and
// without a line when the wait ends otherwise: timed out, abandoned (the take
// the wait made is given back, so the lock is free and the thread's next take
// succeeds at once unless another waiter was quicker) or failed.
//
// A user's folder of locks that is not the user's own (another user's, a link,
// one open to others) is refused: every lock then cannot be had until it is
// removed, and one warning line per process and folder names it and its owner.
std::optional<LockHandle> getMutexLock(const WideText *lockName, std::uint32_t timeoutMilliseconds);

// Probes the lock once, as getMutexLock with a time-out of 0 does, with the
// same lines, and gives a take back at once: true when nobody holds it,
// also when its owner ended holding it (which getMutexLock answers with
// nothing); false when another thread holds it or it cannot be had.
bool lockIsFree(const WideText *lockName);

// What one attempt to take a lock came to.
struct LockAttempt {
    std::optional<LockHandle> handle; // set when taken
    LockFailure failure = LockFailure::None;
    std::string reason; // for Unavailable: why, for a log line
};

// Takes the lock of this name (without the user part) within the time-out, as
// getMutexLock does, and tells why it did not. An attempt that finds the lock
// cannot be had returns Unavailable only once the whole time-out has passed,
// so a caller that tries again without limit never spins; TimedOut and
// Abandoned return at once (an abandoned wait's take is given back, so the
// next attempt may follow at once). Writes no line about a failure but the
// refused folder's warning: the reason is for the caller's line.
LockAttempt takeLock(const WideText &lockName, std::uint32_t timeoutMilliseconds);

// Opens the user's shared board of this name (without the user part), in the
// place of the user's locks, where no other user reaches it. Nothing, with
// the reason for a log line, when it cannot be had.
std::optional<platform::SharedBoard> openUserBoard(const WideText &boardName, std::size_t size,
                                                   std::string &reason);

// How long a sender or a receiver tries a lock that cannot be had at all (no
// object, no space, no descriptor, a folder of locks that is not the user's
// own) before it gives up: about as long as a sender's ready probes may take.
inline constexpr std::uint32_t unavailableLockBudget = 2560;

// The time that a caller has spent on a lock that cannot be had at all,
// counted against unavailableLockBudget. An attempt that finds the lock held
// by another thread starts the count again: that lock can be had.
class UnavailableLockWait {
  public:
    // The time-out of an attempt that starts now: `timeout`, cut to what is
    // left of the budget.
    std::uint32_t startAttempt(std::uint32_t timeout) noexcept;

    // After a failed attempt: whether the budget is spent.
    bool spent(LockFailure failure) noexcept;

  private:
    std::uint32_t attemptStarted_ = 0;
    std::optional<std::uint32_t> unavailableSince_;
};

// How a lock is waited for: attempts of a time-out each, pauses between
// them, and how many attempts at most (0: without limit).
struct LockWaitPace {
    std::uint32_t attemptTimeout = 0;
    std::uint32_t pauseAfterFailure = 0;
    int attemptLimit = 0;
};

// How a wait for a lock ended.
struct LockWaitOutcome {
    enum class End { Taken, Unavailable, GaveUp } end = End::GaveUp;
    std::optional<LockHandle> handle; // when taken
    std::string reason;               // for Unavailable: why, for a log line
};

// Waits for a lock at the pace given: `attempt` (a time-out in, a LockAttempt
// out) tries it once. Gives up once a lock that cannot be had at all has spent
// unavailableLockBudget, once the attempts are spent, or when `failed` (called
// after each failed attempt with its index, from 0) answers false.
template <typename Attempt, typename Failed>
LockWaitOutcome waitForLock(const LockWaitPace &pace, Attempt attempt, Failed failed) {
    UnavailableLockWait unavailable;
    LockWaitOutcome outcome;
    for (int index = 0;; ++index) {
        LockAttempt tried = attempt(unavailable.startAttempt(pace.attemptTimeout));
        if (tried.failure == LockFailure::None) {
            outcome.end = LockWaitOutcome::End::Taken;
            outcome.handle = std::move(tried.handle);
            return outcome;
        }
        const bool goOn = failed(index);
        if (unavailable.spent(tried.failure)) {
            outcome.end = LockWaitOutcome::End::Unavailable;
            outcome.reason = std::move(tried.reason);
            return outcome;
        }
        if (!goOn || (pace.attemptLimit > 0 && index + 1 >= pace.attemptLimit)) {
            return outcome;
        }
        if (pace.pauseAfterFailure > 0) {
            platform::sleepMilliseconds(pace.pauseAfterFailure);
        }
    }
}

} // namespace pellandra
