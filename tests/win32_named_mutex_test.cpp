// The Win32 named mutexes behind the locks: the system's own objects, with
// the answers of WaitForSingleObject mapped to the contract's wait results,
// and a DACL that lets the current user alone in.
#include "Tool/NamedLock.h"
#include "platform/platform.h"
#include "platform/win32/security.h"
#include "platform/win32/win32.h"
#include "support/TestSupport.h"
#include "support/Worker.h"

#include <gtest/gtest.h>

#include <aclapi.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace {

using pellandra::lockObjectFingerprint;
using pellandra::platform::NamedMutex;
using pellandra::platform::WaitResult;
using namespace std::chrono_literals;

std::u16string uniqueName(const std::string &what) {
    static std::atomic<int> counter{0};
    return pellandra::platform::utf8ToUtf16("pellandra-test-" + what + "-" +
                                            std::to_string(pellandra::test::currentProcessId()) +
                                            "-" + std::to_string(counter++));
}

NamedMutex open(const std::u16string &name) {
    std::optional<NamedMutex> mutex = NamedMutex::createOrOpen(name, lockObjectFingerprint);
    if (!mutex) {
        throw std::runtime_error("createOrOpen failed");
    }
    return std::move(*mutex);
}

// Runs a function on a thread of its own and waits until it has returned,
// so that the thread has ended when this returns.
void onEndedThread(const std::function<void()> &work) {
    std::thread thread(work);
    thread.join();
}

// One case: what happens to the object before the test thread waits on it
// with the time-out, and the wait's answer then.
struct WaitCase {
    const char *name;
    std::function<void(const std::u16string &name)> before;
    std::uint32_t timeout;
    WaitResult expected;
};

TEST(Win32NamedMutex, WaitAnswersAsTheObjectStands) {
    // The holders that must stay while the test thread waits.
    std::vector<std::unique_ptr<pellandra::test::Worker>> workers;
    std::vector<NamedMutex> kept;
    std::vector<std::unique_ptr<pellandra::test::ChildProcess>> holders;
    const WaitCase cases[] = {
        {"free", [](const std::u16string &) {}, 0, WaitResult::Taken},
        {"held by another live thread",
         [&](const std::u16string &name) {
             workers.push_back(std::make_unique<pellandra::test::Worker>());
             EXPECT_EQ(workers.back()->run([&] {
                 kept.push_back(open(name));
                 return kept.back().wait(0);
             }),
                       WaitResult::Taken);
         },
         50, WaitResult::TimedOut},
        {"abandoned by a thread that ended",
         [](const std::u16string &name) {
             onEndedThread([&] {
                 NamedMutex mutex = open(name);
                 ASSERT_EQ(mutex.wait(0), WaitResult::Taken);
                 // Closing the handle leaves the object: the test's handle is open.
                 mutex.close();
             });
         },
         1000, WaitResult::Abandoned},
        {"abandoned by a process that was terminated",
         [&](const std::u16string &name) {
             holders.push_back(std::make_unique<pellandra::test::ChildProcess>(
                 pellandra::test::helperPath("win32_mutex_holder"),
                 std::vector<std::string>{pellandra::platform::utf16ToUtf8(name)}));
             auto &holder = *holders.back();
             ASSERT_TRUE(pellandra::test::eventually(
                 [&] { return holder.standardOutput() == "held\n"; }, 60s))
                 << holder.standardOutput();
             holder.kill(SIGKILL);
             ASSERT_TRUE(holder.wait());
         },
         5000, WaitResult::Abandoned},
    };
    for (const WaitCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string name = uniqueName("wait");
        // The test's handle exists first, so that the object outlives the holders' handles.
        NamedMutex mutex = open(name);
        c.before(name);
        EXPECT_EQ(mutex.wait(c.timeout), c.expected);
        if (c.expected == WaitResult::Taken || c.expected == WaitResult::Abandoned) {
            // Either way the waiter owns it now.
            EXPECT_TRUE(mutex.release());
        }
    }
}

TEST(Win32NamedMutex, OwnerTakesAgainAndReleasesEachTake) {
    const std::u16string name = uniqueName("recursion");
    NamedMutex mutex = open(name);
    ASSERT_EQ(mutex.wait(0), WaitResult::Taken);
    ASSERT_EQ(mutex.wait(0), WaitResult::Taken);
    EXPECT_TRUE(mutex.release());
    // Still owned once: another thread cannot have it.
    onEndedThread([&] { EXPECT_EQ(open(name).wait(0), WaitResult::TimedOut); });
    EXPECT_TRUE(mutex.release());
    EXPECT_FALSE(mutex.release()) << "a third release without a take";
}

TEST(Win32NamedMutex, OnlyTheOwnerReleases) {
    const std::u16string name = uniqueName("owner");
    NamedMutex mutex = open(name);
    ASSERT_EQ(mutex.wait(0), WaitResult::Taken);
    onEndedThread([&] {
        NamedMutex other = open(name);
        EXPECT_FALSE(other.release());
        EXPECT_EQ(other.wait(0), WaitResult::TimedOut);
        EXPECT_TRUE(other.sharesObjectWith(mutex));
    });
    EXPECT_TRUE(mutex.release());
}

TEST(Win32NamedMutex, TheObjectGoesWithItsLastHandleEvenWhileOwned) {
    const std::u16string name = uniqueName("last-close");
    {
        NamedMutex mutex = open(name);
        ASSERT_EQ(mutex.wait(0), WaitResult::Taken);
        // Closed while this thread owns it, without a release.
    }
    onEndedThread([&] {
        // A fresh, free object: neither held by the test thread nor abandoned.
        NamedMutex fresh = open(name);
        EXPECT_EQ(fresh.wait(0), WaitResult::Taken);
        EXPECT_TRUE(fresh.release());
    });
}

// The system's objects cannot be replaced under a handle: an open one always
// leads to its object, a closed one to none.
TEST(Win32NamedMutex, AnOpenHandleStaysNamedAndAClosedOneDoesNot) {
    const std::u16string name = uniqueName("named");
    NamedMutex mutex = open(name);
    {
        NamedMutex other = open(name);
        EXPECT_TRUE(other.stillNamed());
    }
    EXPECT_TRUE(mutex.stillNamed());
    mutex.close();
    EXPECT_FALSE(mutex.stillNamed());
}

TEST(Win32NamedMutex, ABackslashInTheNameIsRefusedWithThePathError) {
    ::SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(NamedMutex::createOrOpen(u"pellandra-test\\inner", lockObjectFingerprint));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND)); // error 3
}

// The user owns the object also when the process is elevated, whose objects
// the Administrators group owns unless their maker names an owner.
TEST(Win32NamedMutex, TheObjectIsTheUsersAndLetsTheUserAloneIn) {
    const std::u16string name = uniqueName("dacl");
    NamedMutex mutex = open(name);
    const std::wstring wideName = pellandra::platform::win32::toWide(name);
    const pellandra::platform::win32::Handle handle(
        ::OpenMutexW(READ_CONTROL, FALSE, wideName.c_str()));
    ASSERT_TRUE(handle.valid());
    PSID objectOwner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetSecurityInfo(handle.get(), SE_KERNEL_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &objectOwner, nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    const pellandra::platform::win32::LocalMemory<void> owner(descriptor);
    ASSERT_NE(dacl, nullptr) << "no DACL lets everybody in";
    ASSERT_EQ(dacl->AceCount, 1u);
    void *ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, 0, &ace));
    ASSERT_EQ(static_cast<ACE_HEADER *>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
    const std::optional<pellandra::platform::win32::Sid> user =
        pellandra::platform::win32::currentUserSid();
    ASSERT_TRUE(user);
    EXPECT_TRUE(::EqualSid(&static_cast<ACCESS_ALLOWED_ACE *>(ace)->SidStart,
                           const_cast<std::uint8_t *>(user->data())));
    ASSERT_NE(objectOwner, nullptr);
    EXPECT_TRUE(::EqualSid(objectOwner, const_cast<std::uint8_t *>(user->data())));
}

} // namespace
