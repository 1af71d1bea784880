// Faults found by the fault tests and the fuzz targets, each kept as the
// smallest case that showed it.
#include "Tool/NamedLock.h"
#include "platform/platform.h"
#include "support/KeptLock.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using pellandra::getCurrentUserName;
using pellandra::getMutexLock;
using pellandra::LockHandle;
using pellandra::WideText;

// A thread that finds a lock abandoned owns it after the wait; it used to keep
// that take, so the lock stayed with it for the rest of its life and every
// other waiter on the object (several senders of one channel after one of them
// was killed) waited for it in vain.
TEST(Regression, AThreadThatFindsALockAbandonedDoesNotKeepIt) {
    const WideText lockName =
        u"Regression_abandoned_" + pellandra::utf8ToWide(std::to_string(getpid()).c_str()).value();
    // Another handle keeps the object in existence, as a second waiter does.
    std::optional<pellandra::platform::NamedMutex> keeper =
        pellandra::platform::NamedMutex::createOrOpen(*getCurrentUserName() + u"_" + lockName,
                                                      pellandra::lockObjectFingerprint);
    ASSERT_TRUE(keeper);
    std::thread([&] {
        std::optional<LockHandle> lock = getMutexLock(&lockName, 0);
        ASSERT_TRUE(lock);
        pellandra::test::keepUntilThreadEnds(std::move(*lock));
    }).join();

    std::promise<bool> sawAbandoned;
    std::promise<void> done;
    std::thread successor([&] {
        sawAbandoned.set_value(getMutexLock(&lockName, 2000).has_value());
        done.get_future().wait();
    });
    EXPECT_FALSE(sawAbandoned.get_future().get());

    // While the successor lives on, another thread takes the lock at once.
    const bool taken = std::async(std::launch::async, [&] {
                           std::optional<LockHandle> lock = getMutexLock(&lockName, 0);
                           return lock && lock->release();
                       }).get();
    done.set_value();
    successor.join();
    EXPECT_TRUE(taken);
}

} // namespace
