// Channel names and the user-scoped named locks: the names derived from a
// channel, and getMutexLock between threads, processes and users.
#include "Message/Digest.h"
#include "Tool/NamedLock.h"
#include "platform/platform.h"
#include "support/CapturedLog.h"
#include "support/KeptLock.h"
#include "support/LockHolder.h"
#include "support/TestSupport.h"
#include "support/Worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace std::chrono_literals;
using namespace pellandra;
using platform::NamedMutex;
using platform::WaitResult;

namespace {

#ifndef _WIN32
constexpr uid_t unprivilegedUid = 65534;
#endif

std::string narrow(std::u16string_view text) {
    return platform::utf16ToUtf8(text);
}

// A lock name no other test (nor another run at the same time) uses.
WideText uniqueLockName(const std::string &label) {
    static std::atomic<int> counter{0};
    return platform::utf8ToUtf16("PellandraTest_" + std::to_string(test::currentProcessId()) + "_" +
                                 label + "_" + std::to_string(counter++));
}

// Whether another thread, which ends right after, gets the lock at once; a
// lock it gets it gives back.
bool takenByAnotherThread(const WideText &lockName) {
    bool taken = false;
    std::thread([&] {
        std::optional<LockHandle> lock = getMutexLock(&lockName, 0);
        taken = lock.has_value();
        if (lock) {
            lock->release();
        }
    }).join();
    return taken;
}

// The log switched on into a file of a temporary folder, as a start-up that
// found its configuration would do; off again afterwards.
class NamedLockTest : public ::testing::Test {
  protected:
    // The texts handed to the writer, from the module tag on.
    std::vector<std::string> lines() const { return log_.lines(); }

    test::CapturedLog log_;
};

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

TEST_F(NamedLockTest, DerivesTheAddressAndTheLockNamesFromTheChannelName) {
    struct Case {
        const char *channel;
        std::string address;
        WideText channelSuffix; // of the ready and exist locks
        std::string digest;     // of the sender lock
    };
    const std::vector<Case> cases = {
        {"demo", "ipc:///tmp/demo.ipc", u"demo",
         "26C669CD0814AC40E5328752B21C4AA6450D16295E4EEC30356A06A911C23983"
         "AAEBE12D5DA38EEEBFC1B213BE650498DF8419194D5A26C7E0A50AF156853C79"},
        {"", "ipc:///tmp/.ipc", u"",
         "CF83E1357EEFB8BDF1542850D66D8007D620E4050B5715DC83F4A921D36CE9CE"
         "47D0D13C5D85F2B0FF8318D2877EEC2F63B931BD47417A81A538327AF927DA3E"},
        {"caf\xc3\xa9", "ipc:///tmp/caf\xc3\xa9.ipc", u"caf\u00e9",
         "0C9DAC7FE613719170790F08A5F7B9F5EF876C7B57FF429074BF417969C2C541"
         "07D924DAF5E706568AFCA4712D91DA1CFDF77588D76403A845177E23E3AEB8CE"},
        // An absent name: both sides derive the same names all the same.
        {nullptr, "ipc:///tmp/(null).ipc", u"", ""},
    };
    for (const Case &naming : cases) {
        SCOPED_TRACE(naming.channel != nullptr ? naming.channel : "(absent)");
        EXPECT_EQ(std::string(buildEndpointAddress(naming.channel).text), naming.address);
        EXPECT_EQ(buildLockName(readyLockPrefix, naming.channel),
                  u"MessageReceiver_ReadyLockChannel_" + naming.channelSuffix);
        EXPECT_EQ(buildLockName(existLockPrefix, naming.channel),
                  u"MessageReceiver_ExistLockChannel_" + naming.channelSuffix);
        OwnedText digest = digestText(naming.channel);
        const WideText senderName = buildLockName(senderLockPrefix, digest.get());
        EXPECT_EQ(senderName, u"Sender_LockChannel_" + platform::utf8ToUtf16(naming.digest));
        if (naming.channel != nullptr) {
            EXPECT_EQ(senderName.size(), 147u);
        }
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(NamedLockTest, CutsTextsThatDoNotFitTheirBuffersAndSaysSo) {
    // 496 bytes of channel name fill the address to 511 bytes.
    const std::string fits(496, 'a');
    EXPECT_EQ(std::string(buildEndpointAddress(fits.c_str()).text), "ipc:///tmp/" + fits + ".ipc");
    // 478 characters fill a lock name to 511.
    const std::string fitsLock(478, 'b');
    EXPECT_EQ(buildLockName(readyLockPrefix, fitsLock.c_str()).size(), 511u);
    EXPECT_TRUE(lines().empty());

    const std::string longer(497, 'a');
    const std::string address = buildEndpointAddress(longer.c_str()).text;
    EXPECT_EQ(address.size(), 511u);
    EXPECT_EQ(address, ("ipc:///tmp/" + longer + ".ipc").substr(0, 511));
    const std::string longerLock(479, 'b');
    EXPECT_EQ(buildLockName(readyLockPrefix, longerLock.c_str()),
              (u"MessageReceiver_ReadyLockChannel_" + std::u16string(479, u'b')).substr(0, 511));
    // A pair of surrogates is never cut in half: it goes whole.
    const std::string pairAtTheEnd = std::string(477, 'c') + "\xf0\x9f\x98\x80";
    const WideText cutBeforePair = buildLockName(existLockPrefix, pairAtTheEnd.c_str());
    EXPECT_EQ(cutBeforePair.size(), 510u);
    EXPECT_EQ(cutBeforePair.back(), u'c');

    // The channel name in the warning is cut at 511 bytes as well, however long it is.
    const std::string muchLonger(5000, 'd');
    EXPECT_EQ(buildLockName(readyLockPrefix, muchLonger.c_str()).size(), 511u);

    const std::vector<std::string> logged = lines();
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_TRUE(logged[0].starts_with("[PellandraIPC][Warning] Endpoint address cut at 511 bytes: "
                                      "ipc:///tmp/aaaa"))
        << logged[0];
    EXPECT_TRUE(logged[1].starts_with("[PellandraIPC][Warning] Lock name cut at 511 characters"))
        << logged[1];
    EXPECT_EQ(logged[3], "[PellandraIPC][Warning] Lock name cut at 511 characters for channel: " +
                             muchLonger.substr(0, 511));
}

// ---------------------------------------------------------------------------
// Taking locks
// ---------------------------------------------------------------------------

TEST_F(NamedLockTest, AnAbsentOrRefusedLockNameIsReportedAndYieldsNothing) {
    struct Case {
        const char *label;
        std::optional<WideText> lockName;
        std::vector<std::string> linesStart;
    };
    const std::vector<Case> cases = {
        {"absent",
         std::nullopt,
         {"[PellandraIPC][Warning] Parameter inputMutexLock is null at NamedLock.cpp "}},
        {"refused by the system",
         buildLockName(readyLockPrefix, "back\\slash"),
         {"[PellandraIPC][Error] Memory allocate fail",
          "[PellandraIPC][Error] [Safe Line] Safe at "}},
    };
    std::size_t seen = 0;
    for (const Case &refusing : cases) {
        SCOPED_TRACE(refusing.label);
        EXPECT_FALSE(getMutexLock(refusing.lockName ? &*refusing.lockName : nullptr, 0));
        const std::vector<std::string> logged = lines();
        ASSERT_EQ(logged.size(), seen + refusing.linesStart.size());
        for (std::size_t index = 0; index < refusing.linesStart.size(); ++index) {
            EXPECT_TRUE(logged[seen + index].starts_with(refusing.linesStart[index]))
                << logged[seen + index];
        }
        seen = logged.size();
    }
    EXPECT_TRUE(lines().back().ends_with(" lines in NamedLock.cpp")) << lines().back();
}

TEST_F(NamedLockTest, TheObjectIsNamedByTheUserThenTheLockName) {
#ifdef _WIN32
    // The account's name as the system gives it to every program.
    const std::optional<std::string> expected = platform::environmentVariable("USERNAME");
    ASSERT_TRUE(expected);
#else
    const passwd *entry = getpwuid(geteuid());
    ASSERT_NE(entry, nullptr);
    const std::optional<std::string> expected = entry->pw_name;
#endif
    const std::optional<WideText> user = getCurrentUserName();
    ASSERT_TRUE(user);
    EXPECT_EQ(narrow(*user), *expected);

    const WideText lockName = uniqueLockName("object");
    std::optional<LockHandle> lock = getMutexLock(&lockName, 0);
    ASSERT_TRUE(lock);
    const auto objectHeld = [&] {
        WaitResult result = WaitResult::Failed;
        std::thread([&] {
            std::optional<NamedMutex> object =
                NamedMutex::createOrOpen(*user + u"_" + lockName, lockObjectFingerprint);
            result = object ? object->wait(0) : WaitResult::Failed;
            if (result == WaitResult::Taken) {
                object->release();
            }
        }).join();
        return result == WaitResult::TimedOut;
    };
    EXPECT_TRUE(objectHeld());
    EXPECT_TRUE(lock->release());
    EXPECT_FALSE(lock->isOpen());
    EXPECT_FALSE(objectHeld());
    EXPECT_TRUE(lines().empty());
}

TEST_F(NamedLockTest, ALockHeldByAnotherProcessAnswersWithoutALine) {
    const WideText lockName = uniqueLockName("held");
    test::LockHolder holder({"lock:" + narrow(lockName) + ":0", "hold"});
    ASSERT_TRUE(holder.says("lock taken")) << holder.output();

    // Time-out 0: one test, no waiting.
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(getMutexLock(&lockName, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    started = std::chrono::steady_clock::now();
    EXPECT_FALSE(getMutexLock(&lockName, 200));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_TRUE(lines().empty());

    // The holder's death leaves the lock abandoned to the handle that this
    // process keeps of it: not taken once, then taken, and free for a probe.
    holder.kill();
    EXPECT_FALSE(getMutexLock(&lockName, 0));
    std::optional<LockHandle> lock = getMutexLock(&lockName, 0);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->release());
    EXPECT_TRUE(lines().empty());
}

TEST_F(NamedLockTest, TheOwnerTakesItsLockAgainAtOnceAndOnlyItGivesItBack) {
    const WideText lockName = uniqueLockName("again");
    std::optional<LockHandle> first = getMutexLock(&lockName, 0);
    ASSERT_TRUE(first);
    std::optional<LockHandle> second = getMutexLock(&lockName, 0);
    ASSERT_TRUE(second);
    std::optional<LockHandle> third = getMutexLock(&lockName, 2000);
    ASSERT_TRUE(third);
    EXPECT_FALSE(takenByAnotherThread(lockName));

    // Another thread cannot give it back; its attempt still closes the handle.
    bool releasedElsewhere = true;
    std::thread([&] { releasedElsewhere = third->release(); }).join();
    EXPECT_FALSE(releasedElsewhere);
    EXPECT_FALSE(third->isOpen());
    std::optional<LockHandle> fourth = getMutexLock(&lockName, 0);
    ASSERT_TRUE(fourth);

    // Three takes are left: one release each.
    EXPECT_TRUE(second->release());
    EXPECT_TRUE(fourth->release());
    EXPECT_FALSE(takenByAnotherThread(lockName));
    EXPECT_TRUE(first->release());
    EXPECT_TRUE(takenByAnotherThread(lockName));
    EXPECT_TRUE(lines().empty());
}

TEST_F(NamedLockTest, AnAbandonedLockIsNotTakenOnceThenTakenAtOnce) {
    struct Case {
        const char *label;
        // Leaves the lock owned by a thread that is gone.
        std::function<void(const WideText &lockName)> abandon;
    };
    const std::vector<Case> cases = {
        {"holder thread ended",
         [](const WideText &lockName) {
             std::thread([&] {
                 std::optional<LockHandle> lock = getMutexLock(&lockName, 0);
                 ASSERT_TRUE(lock);
                 pellandra::test::keepUntilThreadEnds(std::move(*lock));
             }).join();
         }},
        {"holder process killed",
         [](const WideText &lockName) {
             test::LockHolder holder({"lock:" + narrow(lockName) + ":0", "hold"});
             ASSERT_TRUE(holder.says("lock taken")) << holder.output();
             holder.kill();
         }},
    };
    for (const Case &abandoning : cases) {
        SCOPED_TRACE(abandoning.label);
        const WideText lockName = uniqueLockName("abandoned");
        // Another handle to the object keeps it in existence meanwhile.
        std::optional<NamedMutex> keeper = NamedMutex::createOrOpen(
            *getCurrentUserName() + u"_" + lockName, lockObjectFingerprint);
        ASSERT_TRUE(keeper);
        abandoning.abandon(lockName);

        test::Worker successor;
        EXPECT_FALSE(successor.run([&] { return getMutexLock(&lockName, 2000).has_value(); }));
        // The wait made the thread the owner: its next take succeeds at once.
        std::optional<LockHandle> lock = successor.run([&] { return getMutexLock(&lockName, 0); });
        EXPECT_TRUE(lock);
        EXPECT_FALSE(takenByAnotherThread(lockName));
        if (lock) {
            EXPECT_TRUE(successor.run([&] { return lock->release(); }));
        }
        EXPECT_TRUE(lines().empty());
    }
}

TEST_F(NamedLockTest, AKeptLockStaysOwnedUntilItsThreadEnds) {
    const WideText lockName = uniqueLockName("kept");
    test::Worker receiver;
    ASSERT_TRUE(receiver.run([&] {
        std::optional<LockHandle> lock = getMutexLock(&lockName, 0);
        if (!lock) {
            return false;
        }
        pellandra::test::keepUntilThreadEnds(std::move(*lock));
        return !lock->isOpen();
    }));
    EXPECT_FALSE(takenByAnotherThread(lockName));
    // The owner probes it as a sender would: taken at once, given back once.
    EXPECT_TRUE(receiver.run([&] {
        std::optional<LockHandle> probe = getMutexLock(&lockName, 0);
        return probe && probe->release();
    }));
    EXPECT_FALSE(takenByAnotherThread(lockName));

    // The thread's end closes the kept handle, the last one.
    receiver.end();
    EXPECT_TRUE(takenByAnotherThread(lockName));
    EXPECT_TRUE(lines().empty());
}

// ---------------------------------------------------------------------------
// Attempts that tell why they failed
// ---------------------------------------------------------------------------

// The object of a lock, opened apart from any lock handle, so that it stays in
// existence while its owners come and go.
NamedMutex keepObjectOf(const WideText &lockName) {
    std::optional<NamedMutex> keeper =
        NamedMutex::createOrOpen(*getCurrentUserName() + u"_" + lockName, lockObjectFingerprint);
    EXPECT_TRUE(keeper);
    return std::move(*keeper);
}

// Leaves the lock owned by a thread that is gone.
void abandonOnAThread(const WideText &lockName) {
    std::thread([&] {
        std::optional<LockHandle> lock = getMutexLock(&lockName, 0);
        ASSERT_TRUE(lock);
        pellandra::test::keepUntilThreadEnds(std::move(*lock));
    }).join();
}

// Stands by while the calling thread makes an attempt that must return: only
// one that has not returned after a minute ends the test run.
class Watchdog {
  public:
    Watchdog()
        : thread_([this] {
              std::unique_lock lock(mutex_);
              if (!done_.wait_for(lock, 60s, [this] { return returned_; })) {
                  std::fputs("the attempt has not returned after a minute\n", stderr);
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            returned_ = true;
        }
        done_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

  private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool returned_ = false;
    std::thread thread_;
};

template <typename Attempt> auto returnsAtAll(Attempt attempt) -> decltype(attempt()) {
    Watchdog watchdog;
    return attempt();
}

// A lock_holder that has taken the lock and holds it.
std::shared_ptr<void> heldByAnotherProcess(const WideText &lockName) {
    auto holder = std::make_shared<test::LockHolder>(
        std::vector<std::string>{"lock:" + narrow(lockName) + ":0", "hold"});
    EXPECT_TRUE(holder->says("lock taken")) << holder->output();
    return holder;
}

TEST_F(NamedLockTest, TakeLockTellsWhyItDidNotTakeTheLock) {
    struct Case {
        const char *label;
        // Brings the lock into the state of the case; what it returns lives
        // for the attempt.
        std::function<std::shared_ptr<void>(const WideText &lockName)> prepare;
        std::uint32_t timeout;
        LockFailure failure;
    };
    const std::vector<Case> cases = {
        {"free", [](const WideText &) { return std::shared_ptr<void>(); }, 0, LockFailure::None},
        {"held by another process", heldByAnotherProcess, 50, LockFailure::TimedOut},
        // A time-out far beyond the watchdog's: the take is given back and
        // the attempt returns at once, not when the time-out has passed.
        {"abandoned",
         [](const WideText &lockName) {
             auto keeper = std::make_shared<NamedMutex>(keepObjectOf(lockName));
             abandonOnAThread(lockName);
             return std::shared_ptr<void>(keeper);
         },
         600000, LockFailure::Abandoned},
    };
    for (const Case &attempting : cases) {
        SCOPED_TRACE(attempting.label);
        const WideText lockName = uniqueLockName("attempt");
        const std::shared_ptr<void> state = attempting.prepare(lockName);
        LockAttempt attempt = returnsAtAll([&] { return takeLock(lockName, attempting.timeout); });
        EXPECT_EQ(attempt.failure, attempting.failure);
        EXPECT_EQ(attempt.reason, "");
        EXPECT_EQ(attempt.handle.has_value(), attempting.failure == LockFailure::None);
        if (attempt.handle) {
            EXPECT_FALSE(takenByAnotherThread(lockName));
            EXPECT_TRUE(attempt.handle->release());
        }
        // Unless another holds it, the lock is free for the next attempt now,
        // and a long time-out does not delay it.
        if (attempting.failure != LockFailure::TimedOut) {
            LockAttempt next = returnsAtAll([&] { return takeLock(lockName, 600000); });
            EXPECT_EQ(next.failure, LockFailure::None);
            ASSERT_TRUE(next.handle);
            EXPECT_TRUE(next.handle->release());
        }
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(NamedLockTest, ALockThatCannotBeHadFailsAfterItsWholeTimeOutWithAReason) {
    struct Case {
        const char *label;
        std::uint32_t timeout;
    };
    // The system refuses a name with a backslash: such a lock can never be had.
    const WideText refused = buildLockName(readyLockPrefix, "back\\slash");
    for (const Case &pacing : {Case{"no time-out", 0}, Case{"a time-out", 300}}) {
        SCOPED_TRACE(pacing.label);
        const auto started = std::chrono::steady_clock::now();
        const LockAttempt attempt = takeLock(refused, pacing.timeout);
        // A lower bound only: a caller that tries again never spins.
        EXPECT_GE(std::chrono::steady_clock::now() - started,
                  std::chrono::milliseconds(pacing.timeout));
        EXPECT_EQ(attempt.failure, LockFailure::Unavailable);
        EXPECT_EQ(attempt.reason, "name refused");
        EXPECT_FALSE(attempt.handle);
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(NamedLockTest, AnOpenHandleGivesTheLockBackAndTakesItAgain) {
    struct Case {
        const char *label;
        // What happens to the lock between giving it back and taking it again.
        std::function<std::shared_ptr<void>(const WideText &lockName)> meanwhile;
        std::uint32_t timeout;
        LockFailure failure;
    };
    const std::vector<Case> cases = {
        {"nobody took it", [](const WideText &) { return std::shared_ptr<void>(); }, 0,
         LockFailure::None},
        {"another process holds it", heldByAnotherProcess, 50, LockFailure::TimedOut},
        {"another thread ended holding it",
         [](const WideText &lockName) {
             abandonOnAThread(lockName);
             return std::shared_ptr<void>();
         },
         600000, LockFailure::Abandoned},
    };
    for (const Case &taking : cases) {
        SCOPED_TRACE(taking.label);
        const WideText lockName = uniqueLockName("again-open");
        LockAttempt attempt = takeLock(lockName, 0);
        ASSERT_TRUE(attempt.handle);
        LockHandle &handle = *attempt.handle;

        // Only the owner gives it back; the handle stays open either way.
        bool givenBackElsewhere = true;
        std::thread([&] { givenBackElsewhere = handle.giveBack(); }).join();
        EXPECT_FALSE(givenBackElsewhere);
        EXPECT_TRUE(handle.giveBack());
        EXPECT_TRUE(handle.isOpen());
        EXPECT_FALSE(handle.giveBack()) << "one take, one give-back";

        const std::shared_ptr<void> state = taking.meanwhile(lockName);
        EXPECT_EQ(returnsAtAll([&] { return handle.takeAgain(taking.timeout); }), taking.failure);
        EXPECT_TRUE(handle.isOpen());
        if (taking.failure == LockFailure::Abandoned) {
            // The abandoned take was given back: the next one takes it.
            EXPECT_TRUE(takenByAnotherThread(lockName));
            EXPECT_EQ(returnsAtAll([&] { return handle.takeAgain(600000); }), LockFailure::None);
        }
        if (taking.failure != LockFailure::TimedOut) {
            EXPECT_FALSE(takenByAnotherThread(lockName));
            EXPECT_TRUE(handle.release());
            EXPECT_FALSE(handle.isOpen());
        }
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(NamedLockTest, AClosedHandleCannotTakeTheLockAgain) {
    const WideText lockName = uniqueLockName("closed");
    LockAttempt attempt = takeLock(lockName, 0);
    ASSERT_TRUE(attempt.handle);
    EXPECT_TRUE(attempt.handle->release());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(attempt.handle->takeAgain(200), LockFailure::Unavailable);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_FALSE(attempt.handle->giveBack());
    EXPECT_TRUE(takenByAnotherThread(lockName));
}

// Owns a lock handle for its thread and gives the lock back when the thread
// ends, as a receiver's claim on its channel does: through the system's slot,
// not a C++ thread-local object, whose storage the runtime may have freed by
// the time its destructor runs.
void endClaimOfThread(void *claim) {
    auto *handle = static_cast<LockHandle *>(claim);
    handle->release();
    delete handle;
}

platform::ThreadEndSlot claimOfThread(endClaimOfThread);

TEST_F(NamedLockTest, ALockReleasedAtItsThreadsEndIsTakenNotAbandoned) {
    struct Case {
        const char *label;
        // Whether the thread also keeps another lock until it ends, and
        // whether it does so before its claim exists (so that the claim goes
        // after the kept handles) or after.
        bool keepsAnother;
        bool keepsFirst;
    };
    const std::vector<Case> cases = {
        {"only the claim", false, false},
        {"a lock kept before the claim", true, true},
        {"a lock kept after the claim", true, false},
    };
    for (const Case &ending : cases) {
        SCOPED_TRACE(ending.label);
        const WideText lockName = uniqueLockName("claim");
        const WideText keptName = uniqueLockName("claim-kept");
        // Another handle keeps the object, so that a lock left owned would be
        // found abandoned rather than made afresh.
        NamedMutex keeper = keepObjectOf(lockName);
        std::thread([&] {
            const auto keepAnother = [&] {
                std::optional<LockHandle> kept = getMutexLock(&keptName, 0);
                ASSERT_TRUE(kept);
                pellandra::test::keepUntilThreadEnds(std::move(*kept));
            };
            if (ending.keepsAnother && ending.keepsFirst) {
                keepAnother();
            }
            LockAttempt attempt = takeLock(lockName, 0);
            ASSERT_TRUE(attempt.handle);
            auto *claim = new LockHandle(std::move(*attempt.handle));
            if (!claimOfThread.set(claim)) {
                claim->release();
                delete claim;
                FAIL() << "no slot for the claim";
            }
            if (ending.keepsAnother && !ending.keepsFirst) {
                keepAnother();
            }
        }).join();

        LockFailure after = LockFailure::Unavailable;
        std::thread([&] {
            LockAttempt attempt = takeLock(lockName, 0);
            after = attempt.failure;
            if (attempt.handle) {
                attempt.handle->release();
            }
        }).join();
        EXPECT_EQ(after, LockFailure::None) << "given back by the thread that took it";
        if (ending.keepsAnother) {
            EXPECT_TRUE(takenByAnotherThread(keptName));
        }
    }
    EXPECT_TRUE(lines().empty());
}

// ---------------------------------------------------------------------------
// Kept handles
// ---------------------------------------------------------------------------

// Threads that take one lock through the handle that the process keeps, while
// others open so many other locks that the kept handles go and come again:
// each take is the thread's own, and no two threads hold the lock at once.
TEST_F(NamedLockTest, ThreadsShareTheKeptHandlesAndOwnEachTakeOnTheirOwn) {
    const WideText lockName = uniqueLockName("shared");
    constexpr int takers = 4;
    constexpr int takesEach = 300;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> taken{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int taker = 0; taker < takers; ++taker) {
        threads.emplace_back([&] {
            for (int take = 0; take < takesEach; ++take) {
                LockAttempt attempt = takeLock(lockName, 10000);
                if (!attempt.handle) {
                    continue;
                }
                if (inside.fetch_add(1) != 0) {
                    ++overlaps;
                }
                // The owner takes it again at once; another thread cannot give it back.
                std::optional<LockHandle> again = getMutexLock(&lockName, 0);
                bool givenBackElsewhere = false;
                std::thread([&] { givenBackElsewhere = attempt.handle->giveBack(); }).join();
                inside.fetch_sub(1);
                if (again && again->release() && !givenBackElsewhere && attempt.handle->release()) {
                    ++taken;
                }
            }
        });
    }
    // Far more locks than the process keeps handles of.
    std::thread churn([&] {
        for (int round = 0; !done.load(); ++round) {
            const WideText other = uniqueLockName("churn");
            lockIsFree(&other);
        }
    });
    for (std::thread &thread : threads) {
        thread.join();
    }
    done.store(true);
    churn.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(taken.load(), takers * takesEach);
    EXPECT_TRUE(takenByAnotherThread(lockName));
    EXPECT_TRUE(lines().empty());
}

#ifndef _WIN32
// Descriptor limits, fork, a replaced allocator and other accounts: POSIX's
// own ways, which the Windows build has no counterpart of.

// The reports of the lines "taken T of COUNT, descriptors D" that a lock_holder
// wrote, in order, once it holds.
std::vector<std::string> takeReports(test::LockHolder &holder) {
    EXPECT_TRUE(holder.says("holding", 60s)) << holder.output();
    std::vector<std::string> reports;
    for (const std::string &line : test::splitLines(holder.output())) {
        if (line.starts_with("taken ")) {
            reports.push_back(line);
        }
    }
    return reports;
}

std::string takenPart(const std::string &report) {
    return report.substr(0, report.find(','));
}

long descriptorsPart(const std::string &report) {
    return std::stol(report.substr(report.rfind(' ') + 1));
}

TEST(NamedLockKept, ThreadsThatEndWithAKeptLockLeaveNoDescriptorsBehind) {
    struct Case {
        const char *label;
        const char *step;
    };
    // With this limit, one descriptor left per thread ends the takes long
    // before the last thread.
    constexpr int fileLimit = 160;
    constexpr int threads = 1000;
    for (const Case &keeping : {Case{"one channel", "keep-in-threads"},
                                Case{"a channel per thread", "keep-in-threads-apart"}}) {
        SCOPED_TRACE(keeping.label);
        const WideText lockName = uniqueLockName("threads");
        test::LockHolder holder(
            {"limit-files:" + std::to_string(fileLimit),
             std::string(keeping.step) + ":" + narrow(lockName) + ":" + std::to_string(threads),
             "hold"});
        EXPECT_TRUE(holder.says("limit-files ok")) << holder.output();
        const std::vector<std::string> reports = takeReports(holder);
        ASSERT_EQ(reports.size(), 1u) << holder.output();
        EXPECT_EQ(takenPart(reports[0]), "taken 1000 of 1000") << reports[0];
        EXPECT_LT(descriptorsPart(reports[0]), fileLimit) << reports[0];
    }
}

TEST(NamedLockKept, KeepingALockAgainOnItsThreadAddsNoHandle) {
    const WideText first = uniqueLockName("again-first");
    const WideText second = uniqueLockName("again-second");
    test::LockHolder holder({"limit-files:128", "keep-repeatedly:" + narrow(first) + ":1000",
                             "keep:" + narrow(second), "keep-repeatedly:" + narrow(first) + ":50",
                             "keep-repeatedly:" + narrow(second) + ":50", "hold"});
    EXPECT_TRUE(holder.says("limit-files ok")) << holder.output();
    const std::vector<std::string> reports = takeReports(holder);
    ASSERT_EQ(reports.size(), 3u) << holder.output();
    EXPECT_EQ(takenPart(reports[0]), "taken 1000 of 1000") << reports[0];
    EXPECT_TRUE(holder.says("keep taken")) << holder.output();
    EXPECT_EQ(takenPart(reports[1]), "taken 50 of 50") << reports[1];
    EXPECT_EQ(takenPart(reports[2]), "taken 50 of 50") << reports[2];
    // One handle per lock: the second lock came with its own mapping and
    // handle, taking either again added nothing.
    EXPECT_LE(descriptorsPart(reports[1]), descriptorsPart(reports[0]) + 2) << holder.output();
    EXPECT_EQ(descriptorsPart(reports[2]), descriptorsPart(reports[1])) << holder.output();

    // Both stay owned by the thread, and go with it: abandoned to the handles
    // that this process keeps, which a probe counts as free.
    EXPECT_FALSE(takenByAnotherThread(first));
    EXPECT_FALSE(takenByAnotherThread(second));
    holder.kill();
    for (const WideText &name : {first, second}) {
        EXPECT_TRUE(lockIsFree(&name));
        EXPECT_TRUE(takenByAnotherThread(name));
    }
}

TEST(NamedLockKept, AKeptLockGoesWithItsProcessThoughAForkedChildLivesOn) {
    const WideText lockName = uniqueLockName("forked");
    test::LockHolder parent({"keep:" + narrow(lockName), "fork-and-sleep", "hold"});
    ASSERT_TRUE(parent.says("child sleeping")) << parent.output();
    const std::optional<std::string> forked = parent.lineStartingWith("forked ");
    ASSERT_TRUE(forked) << parent.output();
    const pid_t child = std::stoi(forked->substr(std::string("forked ").size()));
    // Probed from a process of its own: a handle that this one kept would keep
    // the object too.
    test::LockHolder busy({"lock:" + narrow(lockName) + ":0"});
    EXPECT_TRUE(busy.says("lock none: TimedOut")) << busy.output();
    // Its kept handle goes with it: while it is open, the object outlives the
    // parent and the lock is found abandoned.
    const std::optional<int> busyEnded = busy.process().wait();
    ASSERT_TRUE(busyEnded && test::exitedWith(*busyEnded, 0)) << busy.output();

    parent.kill();
    const bool childAlive = kill(child, 0) == 0;
    // Taken, not abandoned: the lock went with the parent's handle.
    test::LockHolder probe({"lock:" + narrow(lockName) + ":0", "unlock"});
    EXPECT_TRUE(probe.says("lock taken")) << probe.output();
    EXPECT_TRUE(probe.says("unlock ok")) << probe.output();
    if (childAlive) {
        kill(child, SIGKILL);
    }
    EXPECT_TRUE(childAlive) << "the child outlives its parent";
}

// The descriptors that the process has open.
long openDescriptors() {
    long count = 0;
    for ([[maybe_unused]] const auto &entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

TEST(NamedLockKept, TheProcessKeepsTheHandlesOfTheLocksUsedLastOnly) {
    const WideText first = uniqueLockName("kept-first");
    ASSERT_TRUE(lockIsFree(&first));
    const long before = openDescriptors();
    std::vector<WideText> names;
    for (int index = 0; index < 400; ++index) {
        names.push_back(uniqueLockName("kept-many"));
        ASSERT_TRUE(lockIsFree(&names.back()));
    }
    // A few dozen handles with a descriptor or two each, not four hundred.
    EXPECT_LT(openDescriptors(), before + 200);
    // One that went is opened again; one kept is taken through its handle.
    for (const WideText *name : {&first, static_cast<const WideText *>(&names.back())}) {
        std::optional<LockHandle> lock = getMutexLock(name, 0);
        ASSERT_TRUE(lock);
        EXPECT_FALSE(takenByAnotherThread(*name));
        EXPECT_TRUE(lock->release());
    }
}

// A child forked while another thread of its parent uses the kept handles
// takes its locks through handles of its own: the parent's are not the
// child's, and the parent's set of them may be in use at the fork.
TEST(NamedLockKept, AForkedChildTakesItsLocksThroughHandlesOfItsOwn) {
    const WideText lockName = uniqueLockName("fork-kept");
    ASSERT_TRUE(lockIsFree(&lockName));
    std::atomic<bool> done{false};
    std::thread prober([&] {
        while (!done.load()) {
            lockIsFree(&lockName);
        }
    });
    constexpr int children = 100;
    int tookIt = 0;
    for (int child = 0; child < children; ++child) {
        int told[2];
        int looked[2];
        ASSERT_EQ(pipe(told), 0);
        ASSERT_EQ(pipe(looked), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(told[0]);
            close(looked[1]);
            // Held by the child until the parent has looked.
            LockAttempt attempt = takeLock(lockName, 10000);
            const char answer = attempt.handle ? 't' : 'n';
            if (write(told[1], &answer, 1) != 1) {
                _exit(1);
            }
            char ignored = 0;
            [[maybe_unused]] const ssize_t end = read(looked[0], &ignored, 1);
            _exit(attempt.handle && attempt.handle->release() ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        close(told[1]);
        close(looked[0]);
        char answer = 0;
        const bool heard = returnsAtAll([&] { return read(told[0], &answer, 1) == 1; });
        if (heard && answer == 't') {
            ++tookIt;
            // The child's take is one on the object that everybody meets.
            EXPECT_FALSE(takenByAnotherThread(lockName));
        }
        close(told[0]);
        close(looked[1]);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(test::exitedWith(status, 0));
    }
    done.store(true);
    prober.join();
    EXPECT_EQ(tookIt, children);
}

// Whether the process has stopped: its state in /proc is "T".
bool stopped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'T';
}

TEST(NamedLockStore, AProcessStoppedWhileItOpensALockHoldsUpThatLockAlone) {
    struct Case {
        const char *label;
        bool stoppedOnesLock; // the lock whose opening the stopped process holds
        bool keptBefore;      // this process kept a handle of it before the stop
        LockFailure failure;
        const char *reason;
    };
    const std::vector<Case> cases = {
        {"another lock", false, false, LockFailure::None, ""},
        {"the stopped one's lock", true, false, LockFailure::Unavailable,
         "held up by another process"},
        {"the stopped one's lock, kept before", true, true, LockFailure::None, ""},
    };
    for (const Case &opening : cases) {
        SCOPED_TRACE(opening.label);
        const WideText held = uniqueLockName("guarded");
        const WideText other = uniqueLockName("unguarded");
        const WideText &lockName = opening.stoppedOnesLock ? held : other;
        if (opening.keptBefore) {
            ASSERT_TRUE(lockIsFree(&lockName));
        }
        test::LockHolder holder({"guard:" + narrow(held), "hold"});
        ASSERT_TRUE(holder.says("guard held")) << holder.output();
        holder.process().kill(SIGSTOP);
        ASSERT_TRUE(test::eventually([&] { return stopped(holder.process().pid()); }));

        LockAttempt attempt = returnsAtAll([&] { return takeLock(lockName, 0); });
        EXPECT_EQ(attempt.failure, opening.failure);
        EXPECT_EQ(attempt.reason, opening.reason);
        if (attempt.handle) {
            EXPECT_TRUE(attempt.handle->release());
        }
        holder.process().kill(SIGCONT);
        holder.kill();
    }
}

TEST(NamedLockMemory, NoMemoryForTheUserNameIsReportedByBothSteps) {
    test::TemporaryDirectory folder;
    const std::string logFile = (folder / "lock.log").string();
    test::ChildProcess host(test::helperPath("lock_without_memory"),
                            {logFile, narrow(uniqueLockName("memory"))});
    const std::optional<int> status = host.wait();
    ASSERT_TRUE(status && test::exitedWith(*status, 0)) << host.standardError();
    EXPECT_EQ(host.standardOutput(), "lock none, allocation failed\n");

    // getCurrentUserName reports, then getMutexLock, each from its own statement.
    const std::vector<std::string> logged = test::taggedLines(test::readFile(logFile));
    ASSERT_EQ(logged.size(), 4u) << test::readFile(logFile);
    for (std::size_t report = 0; report < 2; ++report) {
        EXPECT_EQ(logged[2 * report], "[PellandraIPC][Error] Memory allocate fail");
        EXPECT_TRUE(
            logged[2 * report + 1].starts_with("[PellandraIPC][Error] [Safe Line] Safe at "))
            << logged[2 * report + 1];
        EXPECT_TRUE(logged[2 * report + 1].ends_with(" lines in NamedLock.cpp"))
            << logged[2 * report + 1];
    }
    EXPECT_NE(logged[1], logged[3]);
}

TEST_F(NamedLockTest, TwoUsersOfOneChannelHaveObjectsOfTheirOwn) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    const passwd *other = getpwuid(unprivilegedUid);
    const std::string otherName =
        other != nullptr ? other->pw_name : std::to_string(unprivilegedUid);
    const WideText lockName =
        buildLockName(existLockPrefix, narrow(uniqueLockName("users")).c_str());
    std::optional<LockHandle> lock = getMutexLock(&lockName, 0);
    ASSERT_TRUE(lock);

    test::LockHolder holder({"as-uid:" + std::to_string(unprivilegedUid), "user",
                             "lock:" + narrow(lockName) + ":0", "unlock"});
    EXPECT_TRUE(holder.says("user " + otherName)) << holder.output();
    EXPECT_TRUE(holder.says("lock taken")) << holder.output();
    EXPECT_TRUE(holder.says("unlock ok")) << holder.output();
    EXPECT_FALSE(takenByAnotherThread(lockName)) << "ours is still held";
    EXPECT_TRUE(lock->release());
}

#endif
} // namespace

#ifndef _WIN32
namespace {

// ---------------------------------------------------------------------------
// A store that a full disk or another user spoilt
// ---------------------------------------------------------------------------

// The account whose locks are denied, and the one that denies them. The first
// has no entry in the user database; neither runs anything else.
constexpr uid_t victimUid = 64998;
constexpr uid_t intruderUid = 65534;

std::string victimFolder(const std::string &base) {
    return base + "/pellandra-locks-" + std::to_string(victimUid);
}

TEST(NamedLockStore, AFullOrForeignStoreDeniesTheLockAtOnceWithAReasonAndNoSignal) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a mount namespace of its own and for other accounts";
    }
    struct Case {
        const char *label;
        std::vector<std::string> setUp; // steps of lock_store_probe before the takes
        std::string taken;              // what each of two takes reports
        std::string warning;            // the one warning line, if any
    };
    const std::string asVictim = "as-uid:" + std::to_string(victimUid);
    const std::string intruder = std::to_string(intruderUid);
    const std::string ownedByIntruder = " is owned by uid " + intruder;
    const std::string refusedLine =
        "[PellandraIPC][Warning] Lock folder refused, no lock can be had until it is removed: ";
    const std::vector<Case> cases = {
        {"no space left on /dev/shm",
         {"private-store:size=256k", "take:warm", "fill-space:/dev/shm"},
         "take Unavailable: no space",
         ""},
        {"no inode left on /dev/shm",
         {"private-store:nr_inodes=64", "take:warm", "fill-inodes:/dev/shm"},
         "take Unavailable: no space",
         ""},
        {"no inode left for the folder",
         {"private-store:nr_inodes=64", "fill-inodes:/dev/shm"},
         "take Unavailable: no space",
         ""},
        {"the folder made first by another user",
         {"private-store:", "made-by:" + intruder + ":" + victimFolder("/dev/shm") + ":0700",
          asVictim},
         "take Unavailable: " + victimFolder("/dev/shm") + ownedByIntruder,
         refusedLine + victimFolder("/dev/shm") + ownedByIntruder},
        {"the folder made first by another user, open to all",
         {"private-store:", "made-by:" + intruder + ":" + victimFolder("/dev/shm") + ":0777",
          asVictim},
         "take Unavailable: " + victimFolder("/dev/shm") + ownedByIntruder,
         refusedLine + victimFolder("/dev/shm") + ownedByIntruder},
        {"a symbolic link in place of the folder",
         {"private-store:", "made-by:" + intruder + ":/dev/shm/elsewhere:0777",
          "link-by:" + intruder + ":" + victimFolder("/dev/shm") + ":/dev/shm/elsewhere", asVictim},
         "take Unavailable: " + victimFolder("/dev/shm") + " is a symbolic link",
         refusedLine + victimFolder("/dev/shm") + " is a symbolic link"},
        {"the folder in /tmp made first by another user",
         {"private-store:", "shm-read-only",
          "made-by:" + intruder + ":" + victimFolder("/tmp") + ":0700", asVictim},
         "take Unavailable: " + victimFolder("/tmp") + ownedByIntruder,
         refusedLine + victimFolder("/tmp") + ownedByIntruder},
        // The store in /tmp when /dev/shm cannot hold one is the user's own.
        {"a read-only /dev/shm", {"private-store:", "shm-read-only", asVictim}, "take None", ""},
    };
    for (const Case &spoiling : cases) {
        SCOPED_TRACE(spoiling.label);
        std::vector<std::string> steps = spoiling.setUp;
        for (const char *step :
             {"log:/tmp/probe.log", "take:first", "take:second", "print-log:/tmp/probe.log"}) {
            steps.emplace_back(step);
        }
        test::ChildProcess probe(test::helperPath("lock_store_probe"), steps);
        const std::optional<int> status = probe.wait();
        ASSERT_TRUE(status);
        if (test::exitedWith(*status, 3)) {
            GTEST_SKIP() << "no mount namespace can be made here: " << probe.standardOutput();
        }
        ASSERT_TRUE(test::exitedWith(*status, 0))
            << "status " << *status << "\n"
            << probe.standardOutput() << probe.standardError();
        // The set-up went as planned; the two takes follow the log's switch.
        const std::vector<std::string> said = test::splitLines(probe.standardOutput());
        const auto logOn = std::find(said.begin(), said.end(), "log ok");
        ASSERT_TRUE(said.end() - logOn >= 3) << probe.standardOutput();
        for (auto line = said.begin(); line != logOn; ++line) {
            EXPECT_TRUE(line->ends_with(" ok") || *line == "take None") << *line;
        }
        EXPECT_EQ(std::vector<std::string>(logOn + 1, logOn + 3),
                  std::vector<std::string>(2, spoiling.taken))
            << probe.standardOutput();
        // The warning comes once per process and folder, however often it is tried.
        std::string logText;
        for (auto line = logOn + 3; line != said.end(); ++line) {
            logText += line->substr(std::string("log: ").size()) + "\n";
        }
        const std::vector<std::string> lines = test::taggedLines(logText);
        if (spoiling.warning.empty()) {
            EXPECT_TRUE(lines.empty()) << probe.standardOutput();
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{spoiling.warning});
        }
    }
}

// A handle that the process keeps is left once its name leads to another
// object: another process holds the lock there, and this one must meet it.
TEST(NamedLockStore, AKeptHandleIsLeftOnceItsNameLeadsToAnotherObject) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a mount namespace of its own";
    }
    const std::string folder = "/dev/shm/pellandra-locks-0";
    struct Case {
        const char *label;
        std::string change; // a step of lock_store_probe, or none
    };
    const std::vector<Case> cases = {
        {"nothing changed", ""},
        {"its file removed", "clear:" + folder},
        {"the folder moved away", "move:" + folder + ":/dev/shm/moved"},
    };
    for (const Case &changing : cases) {
        SCOPED_TRACE(changing.label);
        std::vector<std::string> steps = {"private-store:", "take:kept"};
        if (!changing.change.empty()) {
            steps.push_back(changing.change);
        }
        for (const char *step : {"child-holds:kept", "take:kept"}) {
            steps.emplace_back(step);
        }
        test::ChildProcess probe(test::helperPath("lock_store_probe"), steps);
        const std::optional<int> status = probe.wait();
        ASSERT_TRUE(status);
        if (test::exitedWith(*status, 3)) {
            GTEST_SKIP() << "no mount namespace can be made here: " << probe.standardOutput();
        }
        std::vector<std::string> expected = {"private-store ok", "take None"};
        if (!changing.change.empty()) {
            expected.push_back(changing.change.starts_with("clear") ? "clear ok" : "move ok");
        }
        for (const char *line : {"child-holds None", "take TimedOut"}) {
            expected.emplace_back(line);
        }
        EXPECT_EQ(test::splitLines(probe.standardOutput()), expected) << probe.standardError();
    }
}

// The files of locks used once go a few at a time as locks are opened, not
// all on a process's first lock; the folder does not keep growing.
TEST(NamedLockStore, UnusedLockFilesGoInSmallStepsAsLocksAreOpened) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a mount namespace of its own";
    }
    const std::string folder = "/dev/shm/pellandra-locks-0";
    test::ChildProcess probe(test::helperPath("lock_store_probe"),
                             {"private-store:", "leave-unused:old:200", "count:" + folder + ":old",
                              "take-each:first:1", "count:" + folder + ":old", "take-each:new:100",
                              "count:" + folder + ":old", "count:" + folder + ":new"});
    const std::optional<int> status = probe.wait();
    ASSERT_TRUE(status);
    if (test::exitedWith(*status, 3)) {
        GTEST_SKIP() << "no mount namespace can be made here: " << probe.standardOutput();
    }
    const std::vector<std::string> said = test::splitLines(probe.standardOutput());
    ASSERT_EQ(said.size(), 8u) << probe.standardOutput() << probe.standardError();
    EXPECT_EQ(said[1], "leave-unused ok");
    EXPECT_EQ(said[2], "count 201"); // with the template, which the probe keeps
    const auto counted = [](const std::string &line) { return std::stoi(line.substr(6)); };
    // The first lock looks at a few files only.
    EXPECT_GE(counted(said[4]), 191) << said[4];
    EXPECT_LT(counted(said[4]), 201) << said[4];
    // A hundred openings have looked at every file: the old ones are gone
    // (the template too, whose handle the process no longer keeps), and of
    // the new ones only those that the process still keeps are left.
    EXPECT_EQ(said[5], "take-each ok");
    EXPECT_EQ(counted(said[6]), 0) << said[6];
    EXPECT_LE(counted(said[7]), 60) << said[7];
}

} // namespace
#endif
