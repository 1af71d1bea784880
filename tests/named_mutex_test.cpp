// Named mutexes of the platform layer: every promise holds between threads of
// one process and between processes (the lock_holder helper).
#include "Tool/NamedLock.h"
#include "platform/platform.h"
#include "platform/posix/named_mutex_store.h"
#include "support/LockHolder.h"
#include "support/TestSupport.h"
#include "support/Worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using pellandra::lockObjectFingerprint;
using pellandra::platform::NamedMutex;
using pellandra::platform::WaitResult;
namespace posix = pellandra::platform::posix;
namespace test = pellandra::test;

namespace {

constexpr uid_t unprivilegedUid = 65534;

std::u16string uniqueName(const std::string &label) {
    static std::atomic<int> counter{0};
    return pellandra::platform::utf8ToUtf16("pellandra-test-" + std::to_string(getpid()) + "-" +
                                            label + "-" + std::to_string(counter++));
}

std::string narrow(std::u16string_view text) {
    return pellandra::platform::utf16ToUtf8(text);
}

std::string objectPath(std::u16string_view name) {
    return *posix::namedMutexDirectory() + "/" +
           *posix::namedMutexFileName(name, lockObjectFingerprint);
}

// A wait on a handle of its own, from a thread that ends right after it. A take
// is given back before the thread ends unless `keep` is set.
WaitResult waitFromAnotherThread(const std::u16string &name, std::uint32_t timeout,
                                 bool keep = false) {
    WaitResult result = WaitResult::Failed;
    std::thread([&] {
        std::optional<NamedMutex> mutex = NamedMutex::createOrOpen(name, lockObjectFingerprint);
        if (!mutex) {
            return;
        }
        result = mutex->wait(timeout);
        if (!keep && (result == WaitResult::Taken || result == WaitResult::Abandoned)) {
            mutex->release();
        }
    }).join();
    return result;
}

std::string procField(const std::string &path, const std::string &key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key)) {
            return line.substr(key.size());
        }
    }
    return {};
}

using test::blockingSystemCall;

long voluntarySwitches(int pid) {
    const std::string value =
        procField("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status",
                  "voluntary_ctxt_switches:");
    return value.empty() ? -1 : std::stol(value);
}

// ---------------------------------------------------------------------------
// 1. Created or opened by name, not owned at first
// ---------------------------------------------------------------------------

TEST(NamedMutexCreate, StartsFreeAndOpensTheSameObjectInThreadsAndProcesses) {
    const std::u16string name = uniqueName("create");
    std::optional<NamedMutex> mutex = NamedMutex::createOrOpen(name, lockObjectFingerprint);
    ASSERT_TRUE(mutex);
    EXPECT_TRUE(mutex->isOpen());

    // Nobody owns a new object: another thread and another process take it.
    EXPECT_EQ(waitFromAnotherThread(name, 0), WaitResult::Taken);
    {
        test::LockHolder other({"open:" + narrow(name), "wait:0", "release"});
        EXPECT_TRUE(other.says("wait Taken")) << other.output();
        EXPECT_TRUE(other.says("release ok"));
    }

    // Opening by the same name reaches the same object, held now by this thread.
    ASSERT_EQ(mutex->wait(0), WaitResult::Taken);
    EXPECT_EQ(waitFromAnotherThread(name, 0), WaitResult::TimedOut);
    test::LockHolder other({"open:" + narrow(name), "wait:0", "hold"});
    EXPECT_TRUE(other.says("open ok")) << other.output();
    EXPECT_TRUE(other.says("wait TimedOut")) << other.output();
    EXPECT_TRUE(mutex->release());
    EXPECT_EQ(waitFromAnotherThread(name, 0), WaitResult::Taken);
}

// ---------------------------------------------------------------------------
// 2. Waits with a time-out; the waiter sleeps in the kernel until the release
// ---------------------------------------------------------------------------

TEST(NamedMutexWait, TimesOutWhileHeldAndWakesTheWaiterAtTheRelease) {
    const std::u16string name = uniqueName("wait");
    std::optional<NamedMutex> mutex = NamedMutex::createOrOpen(name, lockObjectFingerprint);
    ASSERT_TRUE(mutex);
    ASSERT_EQ(mutex->wait(0), WaitResult::Taken);

    struct Case {
        std::uint32_t timeout;
    };
    for (const Case &timed : {Case{0}, Case{1}, Case{150}}) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(waitFromAnotherThread(name, timed.timeout), WaitResult::TimedOut)
            << timed.timeout;
        EXPECT_GE(std::chrono::steady_clock::now() - started,
                  std::chrono::milliseconds(timed.timeout));
    }

    // A waiter in another process blocks in the futex system call and does
    // not wake up until the release: no polling.
    test::LockHolder waiter({"open:" + narrow(name), "timed-wait:60000", "release", "hold"});
    ASSERT_TRUE(waiter.says("waiting")) << waiter.output();
    const std::string futexCall = std::to_string(SYS_futex);
    ASSERT_TRUE(test::eventually([&] {
        return blockingSystemCall(waiter.process().pid()) == futexCall;
    })) << blockingSystemCall(waiter.process().pid());
    const long switchesBefore = voluntarySwitches(waiter.process().pid());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(blockingSystemCall(waiter.process().pid()), futexCall);
    EXPECT_LE(voluntarySwitches(waiter.process().pid()), switchesBefore + 1);

    // A waiter in this process as well, blocked before the release.
    std::promise<pid_t> threadOpened;
    std::promise<WaitResult> threadResult;
    std::thread threadWaiter([&] {
        std::optional<NamedMutex> own = NamedMutex::createOrOpen(name, lockObjectFingerprint);
        threadOpened.set_value(gettid());
        WaitResult result = own ? own->wait(60000) : WaitResult::Failed;
        threadResult.set_value(result);
        if (result == WaitResult::Taken) {
            own->release();
        }
    });
    const pid_t threadWaiting = threadOpened.get_future().get();
    EXPECT_TRUE(test::eventually(
        [&] { return blockingSystemCall(getpid(), threadWaiting) == futexCall; }, 60s));

    EXPECT_TRUE(mutex->release());
    EXPECT_EQ(threadResult.get_future().get(), WaitResult::Taken);
    threadWaiter.join();
    const std::optional<std::string> line = waiter.lineStartingWith("wait ");
    ASSERT_TRUE(line) << waiter.output();
    EXPECT_TRUE(line->starts_with("wait Taken after ")) << *line;
    EXPECT_LT(std::stol(line->substr(std::string("wait Taken after ").size())), 30000) << *line;
    EXPECT_TRUE(waiter.says("release ok")) << waiter.output();
}

// ---------------------------------------------------------------------------
// 3. Ownership belongs to a thread
// ---------------------------------------------------------------------------

TEST(NamedMutexOwnership, TheOwnerTakesItAgainAndOnlyTheOwnerGivesItBack) {
    const std::u16string name = uniqueName("owner");
    std::optional<NamedMutex> mutex = NamedMutex::createOrOpen(name, lockObjectFingerprint);
    ASSERT_TRUE(mutex);
    EXPECT_FALSE(mutex->release()) << "nobody owns a new object";

    ASSERT_EQ(mutex->wait(0), WaitResult::Taken);
    EXPECT_EQ(mutex->wait(0), WaitResult::Taken);
    EXPECT_EQ(mutex->wait(2000), WaitResult::Taken);

    // Neither another thread (with this handle or one of its own) nor another
    // process can give it back.
    bool releasedByOther = true;
    std::thread([&] { releasedByOther = mutex->release(); }).join();
    EXPECT_FALSE(releasedByOther);
    std::thread([&] {
        std::optional<NamedMutex> own = NamedMutex::createOrOpen(name, lockObjectFingerprint);
        releasedByOther = own && own->release();
    }).join();
    EXPECT_FALSE(releasedByOther);
    test::LockHolder other({"open:" + narrow(name), "release", "wait:0", "hold"});
    EXPECT_TRUE(other.says("release refused")) << other.output();
    EXPECT_TRUE(other.says("wait TimedOut")) << other.output();

    // Each take needs its own release.
    EXPECT_TRUE(mutex->release());
    EXPECT_TRUE(mutex->release());
    EXPECT_EQ(waitFromAnotherThread(name, 0), WaitResult::TimedOut);
    EXPECT_TRUE(mutex->release());
    EXPECT_FALSE(mutex->release());
    EXPECT_EQ(waitFromAnotherThread(name, 0), WaitResult::Taken);
}

// ---------------------------------------------------------------------------
// 4. Abandoned: the owner thread ended or its process was killed
// ---------------------------------------------------------------------------

TEST(NamedMutexAbandoned, TheNextWaiterLearnsItAndBecomesTheOwner) {
    struct Case {
        const char *label;
        // Leaves the mutex of the name owned by a thread that is gone. Returns
        // what must live on until the end of the case.
        std::function<std::shared_ptr<void>(const std::u16string &name)> abandon;
    };
    const std::vector<Case> cases = {
        {"thread of this process ends",
         [](const std::u16string &name) -> std::shared_ptr<void> {
             EXPECT_EQ(waitFromAnotherThread(name, 0, /*keep=*/true), WaitResult::Taken);
             return nullptr;
         }},
        {"thread of another process ends, the process lives on",
         [](const std::u16string &name) -> std::shared_ptr<void> {
             auto other = std::make_shared<test::LockHolder>(
                 std::vector<std::string>{"open:" + narrow(name), "thread-take-and-end", "hold"});
             EXPECT_TRUE(other->says("thread-ended Taken")) << other->output();
             return other;
         }},
        {"process killed",
         [](const std::u16string &name) -> std::shared_ptr<void> {
             test::LockHolder other({"open:" + narrow(name), "wait:0", "hold"});
             EXPECT_TRUE(other.says("wait Taken")) << other.output();
             other.kill();
             return nullptr;
         }},
    };
    for (const Case &abandoning : cases) {
        SCOPED_TRACE(abandoning.label);
        const std::u16string name = uniqueName("abandoned");
        // Keeps the object in existence while its owner goes.
        std::optional<NamedMutex> keeper = NamedMutex::createOrOpen(name, lockObjectFingerprint);
        ASSERT_TRUE(keeper);
        const std::shared_ptr<void> alive = abandoning.abandon(name);

        EXPECT_EQ(keeper->wait(5000), WaitResult::Abandoned);
        EXPECT_EQ(waitFromAnotherThread(name, 0), WaitResult::TimedOut) << "the waiter owns it";
        EXPECT_TRUE(keeper->release());
        EXPECT_EQ(waitFromAnotherThread(name, 0), WaitResult::Taken) << "sound again";
    }
}

TEST(NamedMutexAbandoned, AWaiterBlockedWhenTheOwnerIsKilledWakesAsItsSuccessor) {
    const std::u16string name = uniqueName("killed-while-waited");
    test::LockHolder owner({"open:" + narrow(name), "wait:0", "hold"});
    ASSERT_TRUE(owner.says("wait Taken")) << owner.output();

    // The owner is killed once the waiter is blocked in the futex call, its
    // handle open: not before the waiter could find the object.
    std::promise<pid_t> opened;
    std::promise<WaitResult> waited;
    std::thread waiter([&] {
        std::optional<NamedMutex> mutex = NamedMutex::createOrOpen(name, lockObjectFingerprint);
        opened.set_value(gettid());
        const WaitResult result = mutex ? mutex->wait(60000) : WaitResult::Failed;
        waited.set_value(result);
        if (result == WaitResult::Abandoned) {
            mutex->release();
        }
    });
    const pid_t waiting = opened.get_future().get();
    EXPECT_TRUE(test::eventually(
        [&] { return blockingSystemCall(getpid(), waiting) == std::to_string(SYS_futex); }, 60s));
    owner.kill();
    EXPECT_EQ(waited.get_future().get(), WaitResult::Abandoned);
    waiter.join();
}

// ---------------------------------------------------------------------------
// 5. Lifetime: the object exists while a handle is open anywhere
// ---------------------------------------------------------------------------

// A handle tells whether its name still leads to its object, for a process
// that keeps handles open: not once the file is removed or replaced under it.
TEST(NamedMutexLifetime, AHandleTellsWhetherItsNameStillLeadsToItsObject) {
    struct Case {
        const char *label;
        std::function<void(const std::string &path)> change;
        bool stillNamed;
    };
    const std::vector<Case> cases = {
        {"nothing changed", [](const std::string &) {}, true},
        {"its file removed", [](const std::string &path) { ASSERT_EQ(unlink(path.c_str()), 0); },
         false},
        {"its file replaced",
         [](const std::string &path) {
             ASSERT_EQ(rename(path.c_str(), (path + ".away").c_str()), 0);
             const int file = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
             ASSERT_GE(file, 0);
             close(file);
             unlink((path + ".away").c_str());
         },
         false},
    };
    for (const Case &changing : cases) {
        SCOPED_TRACE(changing.label);
        const std::u16string name = uniqueName("named");
        std::optional<NamedMutex> mutex = NamedMutex::createOrOpen(name, lockObjectFingerprint);
        ASSERT_TRUE(mutex);
        EXPECT_TRUE(mutex->stillNamed());
        changing.change(objectPath(name));
        EXPECT_EQ(mutex->stillNamed(), changing.stillNamed);
        // Whoever opens the name now meets the object that it leads to.
        std::optional<NamedMutex> opened = NamedMutex::createOrOpen(name, lockObjectFingerprint);
        ASSERT_TRUE(opened);
        EXPECT_TRUE(opened->stillNamed());
        EXPECT_EQ(opened->sharesObjectWith(*mutex), changing.stillNamed);
        mutex->close();
        EXPECT_FALSE(mutex->stillNamed());
    }
}

TEST(NamedMutexLifetime, ClosingTheLastHandleMakesTheNameFreshEvenWhileOwned) {
    struct Case {
        const char *label;
        // Leaves the mutex of the name owned, with no handle open. Returns
        // what keeps the owner alive until the end of the case.
        std::function<std::shared_ptr<void>(const std::u16string &name)> orphan;
    };
    const std::vector<Case> cases = {
        {"owner thread lives on after closing its handle",
         [](const std::u16string &name) -> std::shared_ptr<void> {
             auto owner = std::make_shared<test::Worker>();
             const bool ownedAfterClose = owner->run([&] {
                 std::optional<NamedMutex> mutex =
                     NamedMutex::createOrOpen(name, lockObjectFingerprint);
                 return mutex && mutex->wait(0) == WaitResult::Taken;
             });
             EXPECT_TRUE(ownedAfterClose);
             // Its old object is gone: a release through a new handle fails.
             EXPECT_FALSE(owner->run([&] {
                 std::optional<NamedMutex> fresh =
                     NamedMutex::createOrOpen(name, lockObjectFingerprint);
                 return fresh && fresh->release();
             }));
             return owner;
         }},
        {"owner in another process lives on after closing its handle",
         [](const std::u16string &name) -> std::shared_ptr<void> {
             auto owner = std::make_shared<test::LockHolder>(
                 std::vector<std::string>{"open:" + narrow(name), "wait:0", "close", "hold"});
             EXPECT_TRUE(owner->says("close ok")) << owner->output();
             return owner;
         }},
        {"owner process killed: its handles count as closed",
         [](const std::u16string &name) -> std::shared_ptr<void> {
             test::LockHolder owner({"open:" + narrow(name), "wait:0", "hold"});
             EXPECT_TRUE(owner.says("wait Taken")) << owner.output();
             owner.kill();
             return nullptr;
         }},
    };
    for (const Case &orphaning : cases) {
        SCOPED_TRACE(orphaning.label);
        const std::u16string name = uniqueName("lifetime");
        const std::shared_ptr<void> owner = orphaning.orphan(name);
        // A fresh, free object: taken, not timed out, not abandoned.
        std::optional<NamedMutex> mutex = NamedMutex::createOrOpen(name, lockObjectFingerprint);
        ASSERT_TRUE(mutex);
        EXPECT_EQ(mutex->wait(0), WaitResult::Taken);
        EXPECT_EQ(waitFromAnotherThread(name, 0), WaitResult::TimedOut);
        EXPECT_TRUE(mutex->release());
    }
}

TEST(NamedMutexLifetime, AHandleInAnotherProcessKeepsTheObjectAndItsOwner) {
    const std::u16string name = uniqueName("kept");
    test::LockHolder keeper({"open:" + narrow(name), "hold"});
    ASSERT_TRUE(keeper.says("holding")) << keeper.output();

    test::Worker owner;
    ASSERT_TRUE(owner.run([&] {
        std::optional<NamedMutex> mutex = NamedMutex::createOrOpen(name, lockObjectFingerprint);
        return mutex && mutex->wait(0) == WaitResult::Taken;
    }));
    // The owner closed its handle, but the other process's handle keeps the
    // object: still owned, and the owner gives it back through a new handle.
    EXPECT_EQ(waitFromAnotherThread(name, 0), WaitResult::TimedOut);
    EXPECT_TRUE(owner.run([&] {
        std::optional<NamedMutex> mutex = NamedMutex::createOrOpen(name, lockObjectFingerprint);
        return mutex && mutex->release();
    }));
    EXPECT_EQ(waitFromAnotherThread(name, 0), WaitResult::Taken);

    // Once the keeper is gone too, its files go with the next process that
    // starts or ends.
    std::optional<NamedMutex> last = NamedMutex::createOrOpen(name, lockObjectFingerprint);
    ASSERT_TRUE(last);
    const std::string path = objectPath(name);
    last.reset();
    keeper.kill();
    struct stat status;
    test::LockHolder passing({"open:" + narrow(name + u"-other"), "close"});
    ASSERT_TRUE(passing.says("close ok"));
    EXPECT_TRUE(passing.process().wait());
    EXPECT_TRUE(test::eventually([&] { return lstat(path.c_str(), &status) != 0; }));
}

TEST(NamedMutexLifetime, ThreadsThatEndOwningAClosedObjectLeaveNoDescriptorsBehind) {
    // With this limit, one descriptor left per thread ends the takes long
    // before the last thread.
    const std::u16string name = uniqueName("ended-owners");
    test::LockHolder holder(
        {"limit-files:96", "take-in-threads:" + narrow(name) + ":1000", "hold"});
    EXPECT_TRUE(holder.says("limit-files ok")) << holder.output();
    const std::optional<std::string> report = holder.lineStartingWith("taken ", 60s);
    ASSERT_TRUE(report) << holder.output();
    EXPECT_TRUE(report->starts_with("taken 1000 of 1000,")) << *report;
}

TEST(NamedMutexLifetime, AMappingStaysWhileAThreadOfThisProcessOwnsItsMutex) {
    // The owner's robust list runs through both mutexes, the last taken
    // first: were the mapping of the second one dropped while the thread still
    // owns it, the kernel could not reach the first one when the thread ends,
    // and the first would never be abandoned.
    const std::u16string first = uniqueName("owned-first");
    const std::u16string second = uniqueName("owned-second");
    std::optional<NamedMutex> keeper = NamedMutex::createOrOpen(first, lockObjectFingerprint);
    ASSERT_TRUE(keeper);
    test::Worker owner;
    ASSERT_TRUE(owner.run([&] {
        std::optional<NamedMutex> one = NamedMutex::createOrOpen(first, lockObjectFingerprint);
        std::optional<NamedMutex> other = NamedMutex::createOrOpen(second, lockObjectFingerprint);
        return one && other && one->wait(0) == WaitResult::Taken &&
               other->wait(0) == WaitResult::Taken;
    }));
    // Many objects opened and closed since: the cache of idle mappings
    // overflows, and the oldest idle ones go.
    for (int index = 0; index < 200; ++index) {
        ASSERT_TRUE(NamedMutex::createOrOpen(uniqueName("passing"), lockObjectFingerprint));
    }
    owner.end();
    EXPECT_EQ(keeper->wait(5000), WaitResult::Abandoned);
    EXPECT_TRUE(keeper->release());
}

TEST(NamedMutexLifetime, AChildForkedWithoutExecHoldsNoHandleOfItsParent) {
    const std::u16string name = uniqueName("forked");
    test::LockHolder parent({"open:" + narrow(name), "wait:0", "fork-and-sleep", "hold"});
    ASSERT_TRUE(parent.says("holding")) << parent.output();
    const std::optional<std::string> forked = parent.lineStartingWith("forked ");
    ASSERT_TRUE(forked) << parent.output();
    const pid_t child = std::stoi(forked->substr(std::string("forked ").size()));
    ASSERT_GT(child, 0);
    // The child sleeps for a minute at most; killed earlier if it is still the helper.
    struct KillAtEnd {
        pid_t pid;
        ~KillAtEnd() {
            std::ifstream commandLine("/proc/" + std::to_string(pid) + "/cmdline");
            std::string program;
            std::getline(commandLine, program, '\0');
            if (program.ends_with("lock_holder")) {
                kill(pid, SIGKILL);
            }
        }
    } killChild{child};
    ASSERT_TRUE(parent.says("child sleeping")) << parent.output();
    // The child's copy of the handle is closed; the mutex is not the child's.
    EXPECT_TRUE(parent.says("child wait Failed")) << parent.output();
    EXPECT_TRUE(parent.says("child handle closed")) << parent.output();
    // Closing its copies left the parent's handle and take as they were.
    EXPECT_EQ(waitFromAnotherThread(name, 0), WaitResult::TimedOut);

    // The parent dies; the child lives on but holds nothing of it, so the
    // object went with the parent's last handle and the name is fresh.
    parent.kill();
    ASSERT_EQ(kill(child, 0), 0) << "the child outlives its parent";
    test::LockHolder probe({"open:" + narrow(name), "wait:0", "release"});
    EXPECT_TRUE(probe.says("wait Taken")) << probe.output();
    EXPECT_TRUE(probe.says("release ok")) << probe.output();
}

// ---------------------------------------------------------------------------
// 6. Names the system refuses
// ---------------------------------------------------------------------------

// Processes of older builds meet at these files: their names never change.
// Short names are spelt out; longer ones keep a readable start and 32
// hexadecimal digits of the SHA-512 digest of their UTF-16 units, low byte first.
TEST(NamedMutexNames, FileNamesStayWhereOtherBuildsMeetThem) {
    std::u16string repeated;
    for (int index = 0; index < 4; ++index) {
        repeated += u"bob_MessageReceiver_ExistLockChannel_\u65e5\u672c";
    }
    std::u16string longReady = u"alice_MessageReceiver_ReadyLockChannel_";
    for (int index = 0; index < 25; ++index) {
        longReady += u"orders-";
    }
    const struct {
        std::u16string name;
        std::string fileName;
    } cases[] = {
        {u"alice_MessageReceiver_ExistLockChannel_orders",
         "n.alice_MessageReceiver_ExistLockChannel_orders"},
        {u"a/b \u00e9", "n.a%002Fb%0020%00E9"},
        {std::u16string(180, u'L'), "n." + std::string(180, 'L')},
        {std::u16string(181, u'L'),
         "h." + std::string(96, 'L') + ".4416ed847edd67e679b59f6ec3209e20"},
        // The readable start is never cut inside the spelling of one unit.
        {std::u16string(94, u'L') + u"\u00e9" + std::u16string(100, u'x'),
         "h." + std::string(94, 'L') + ".a5f00cf0bd841c7e69ac5f820b6440a1"},
        {longReady, "h.alice_MessageReceiver_ReadyLockChannel_orders-orders-orders-orders-orders-"
                    "orders-orders-orders-o.9bdf58aaa5d831ee79e79ec8f2385153"},
        {repeated, "h.bob_MessageReceiver_ExistLockChannel_%65E5%672Cbob_MessageReceiver_"
                   "ExistLockChannel_%65E5%672Cbo.8ffdca11c5b851f86744619ee1922985"},
    };
    for (const auto &entry : cases) {
        EXPECT_EQ(posix::namedMutexFileName(entry.name, lockObjectFingerprint), entry.fileName)
            << narrow(entry.name);
    }
}

TEST(NamedMutexNames, RefusesBackslashesAndKeepsEveryOtherNameApart) {
    const std::u16string base = uniqueName("names");
    for (const std::u16string &refused : {base + u"\\x", std::u16string(u"\\"), u"Local\\" + base,
                                          base + std::u16string(1, u'\0')}) {
        EXPECT_FALSE(NamedMutex::createOrOpen(refused, lockObjectFingerprint)) << narrow(refused);
    }

    // Names whose spellings might meet, and long names with a common start.
    const std::u16string longStart(400, u'L');
    const std::vector<std::u16string> names = {
        base + u"/a",     base + u"%002Fa",        base + u"_a",
        base + u"\u00e9", base + u"e\u0301",       base + std::u16string(1, char16_t(0xD800)),
        base + u"..",     longStart + base + u"1", longStart + base + u"2",
        base + u"Sender", base + u"sender",
    };
    std::vector<NamedMutex> held;
    for (const auto &name : names) {
        std::optional<NamedMutex> mutex = NamedMutex::createOrOpen(name, lockObjectFingerprint);
        ASSERT_TRUE(mutex) << narrow(name);
        ASSERT_EQ(mutex->wait(0), WaitResult::Taken) << narrow(name);
        // Each is held by this thread; no other name leads to it.
        for (const auto &other : names) {
            if (&other != &name) {
                EXPECT_NE(waitFromAnotherThread(other, 0), WaitResult::TimedOut)
                    << narrow(name) << " meets " << narrow(other);
            }
        }
        mutex->release();
        held.push_back(std::move(*mutex));
    }
}

// ---------------------------------------------------------------------------
// 7. Out of reach of every other user
// ---------------------------------------------------------------------------

TEST(NamedMutexAccess, ObjectsLiveInAPrivateDirectoryAsPrivateFiles) {
    const std::u16string name = uniqueName("access");
    std::optional<NamedMutex> mutex = NamedMutex::createOrOpen(name, lockObjectFingerprint);
    ASSERT_TRUE(mutex);
    const std::optional<std::string> directory = posix::namedMutexDirectory();
    ASSERT_TRUE(directory);
    EXPECT_TRUE(directory->starts_with("/dev/shm/") || directory->starts_with("/tmp/"))
        << *directory;
    EXPECT_TRUE(directory->ends_with("-" + std::to_string(geteuid()))) << *directory;

    struct stat status;
    ASSERT_EQ(lstat(directory->c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_uid, geteuid());
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat(objectPath(name).c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_uid, geteuid());
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST(NamedMutexAccess, WhatElseStandsAtAnUnusedNameIsReplacedNotFollowed) {
    test::TemporaryDirectory outside;
    const std::string target = (outside / "target").string();
    struct Case {
        const char *label;
        // Changes what stands at the path of a sound object that has no
        // handle; false when the object's file was gone already.
        std::function<bool(const std::string &path)> change;
        bool needsRoot = false;
    };
    const std::vector<Case> cases = {
        {"symbolic link",
         [&](const std::string &path) {
             return unlink(path.c_str()) == 0 && symlink(target.c_str(), path.c_str()) == 0;
         }},
        {"object file made open to others",
         [](const std::string &path) { return chmod(path.c_str(), 0644) == 0; }},
        {"file of another size",
         [](const std::string &path) {
             if (unlink(path.c_str()) != 0) {
                 return false;
             }
             test::writeFile(path, "x");
             return chmod(path.c_str(), 0600) == 0;
         }},
        {"object file of another user",
         [](const std::string &path) {
             return chown(path.c_str(), unprivilegedUid, unprivilegedUid) == 0;
         },
         /*needsRoot=*/true},
    };
    std::vector<std::string> skipped;
    for (const Case &changing : cases) {
        SCOPED_TRACE(changing.label);
        if (changing.needsRoot && geteuid() != 0) {
            skipped.push_back(changing.label);
            continue;
        }
        test::writeFile(target, "keep");
        // Another process that opens locks tidies unused names meanwhile and
        // may take the planted file away before it is met: it is planted
        // again at a new name until it stands.
        std::u16string name;
        std::string path;
        struct stat placed {};
        for (int planted = 0; planted < 100; ++planted) {
            name = uniqueName("replaced");
            ASSERT_TRUE(NamedMutex::createOrOpen(name, lockObjectFingerprint));
            path = objectPath(name);
            if (changing.change(path) && lstat(path.c_str(), &placed) == 0) {
                break;
            }
        }
        ASSERT_EQ(lstat(path.c_str(), &placed), 0);

        std::optional<NamedMutex> mutex = NamedMutex::createOrOpen(name, lockObjectFingerprint);
        ASSERT_TRUE(mutex);
        EXPECT_EQ(mutex->wait(0), WaitResult::Taken);
        EXPECT_EQ(waitFromAnotherThread(name, 0), WaitResult::TimedOut);
        mutex->release();
        struct stat status;
        ASSERT_EQ(lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_uid, geteuid());
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_NE(status.st_ino, placed.st_ino) << "a new file stands there";
        EXPECT_EQ(test::readFile(target), "keep");
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << "rows that need root were skipped: " << testing::PrintToString(skipped);
    }
}

TEST(NamedMutexAccess, APrivateDirectoryIsOnlyOneOfTheUsersOwn) {
    test::TemporaryDirectory base;
    struct Case {
        const char *label;
        std::function<void(const std::string &path)> place;
        posix::PrivateDirectoryOutcome expected;
        std::string refusal;
        bool needsRoot = false;
    };
    const std::vector<Case> cases = {
        {"missing: created", [](const std::string &) {}, posix::PrivateDirectoryOutcome::Opened,
         ""},
        {"ours already", [](const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
         posix::PrivateDirectoryOutcome::Opened, ""},
        {"open to others",
         [](const std::string &path) {
             ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
             ASSERT_EQ(chmod(path.c_str(), 0777), 0);
         },
         posix::PrivateDirectoryOutcome::Refused, "has mode 0777, not 0700"},
        {"symbolic link to a directory",
         [&](const std::string &path) {
             ASSERT_EQ(mkdir((base / "elsewhere").c_str(), 0700), 0);
             ASSERT_EQ(symlink((base / "elsewhere").c_str(), path.c_str()), 0);
         },
         posix::PrivateDirectoryOutcome::Refused, "is a symbolic link"},
        {"a file", [](const std::string &path) { test::writeFile(path, ""); },
         posix::PrivateDirectoryOutcome::Refused, "is not a folder"},
        {"another user's directory",
         [](const std::string &path) {
             ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
             ASSERT_EQ(chown(path.c_str(), unprivilegedUid, unprivilegedUid), 0);
         },
         posix::PrivateDirectoryOutcome::Refused,
         "is owned by uid " + std::to_string(unprivilegedUid),
         /*needsRoot=*/true},
        {"in a place that is missing", [&](const std::string &) {},
         posix::PrivateDirectoryOutcome::Unusable, ""},
    };
    int index = 0;
    std::vector<std::string> skipped;
    for (const Case &placing : cases) {
        SCOPED_TRACE(placing.label);
        if (placing.needsRoot && geteuid() != 0) {
            skipped.push_back(placing.label);
            continue;
        }
        std::string path = (base / ("user-" + std::to_string(index++))).string();
        if (placing.expected == posix::PrivateDirectoryOutcome::Unusable) {
            path = (base / "missing" / "user").string();
        }
        placing.place(path);
        const posix::PrivateDirectory opened = posix::openPrivateDirectory(path, geteuid());
        EXPECT_EQ(opened.outcome, placing.expected);
        EXPECT_EQ(opened.refusal, placing.refusal);
        if (opened.outcome == posix::PrivateDirectoryOutcome::Opened) {
            struct stat status;
            ASSERT_EQ(fstat(opened.descriptor.get(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, 0700u);
        }
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << "rows that need root were skipped: " << testing::PrintToString(skipped);
    }
}

TEST(NamedMutexAccess, AnotherUserCannotReachTheObjectsAndHasOwnOnes) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    const std::u16string name = uniqueName("users");
    std::optional<NamedMutex> mutex = NamedMutex::createOrOpen(name, lockObjectFingerprint);
    ASSERT_TRUE(mutex);
    ASSERT_EQ(mutex->wait(0), WaitResult::Taken);
    const std::string directory = *posix::namedMutexDirectory();

    test::LockHolder other({"as-uid:" + std::to_string(unprivilegedUid), "probe-dir:" + directory,
                            "open:" + narrow(name), "wait:0", "release", "close"});
    EXPECT_TRUE(other.says("as-uid ok")) << other.output();
    EXPECT_TRUE(other.says("probe-dir open errno " + std::to_string(EACCES))) << other.output();
    EXPECT_TRUE(other.says("probe-dir create errno " + std::to_string(EACCES))) << other.output();
    // The same name is another object for the other user: free, while ours is held.
    EXPECT_TRUE(other.says("wait Taken")) << other.output();
    EXPECT_TRUE(other.says("release ok")) << other.output();
    EXPECT_EQ(waitFromAnotherThread(name, 0), WaitResult::TimedOut);
    mutex->release();
}

} // namespace
