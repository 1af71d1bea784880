// The platform's shared boards and process identities, as every backend keeps
// them: the bytes that every handle of the user's processes shares and that
// go with the last handle, one size per name, the wait on a word and its
// wake-up, and whether the process of an identity still runs. Other processes
// are board_host helpers.
#include "Tool/NamedLock.h"
#include "platform/platform.h"
#include "support/HexText.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <sys/syscall.h>
#include <unistd.h>
#endif

using pellandra::test::hexOf;

namespace {

using pellandra::lockObjectFingerprint;
using pellandra::platform::NamedMutex;
using pellandra::platform::NamedMutexFailure;
using pellandra::platform::ProcessIdentity;
using pellandra::platform::processStillRuns;
using pellandra::platform::SharedBoard;
using pellandra::test::eventually;
using namespace std::chrono_literals;

// A multiple of eight, so it holds sixteen 32-bit words. The size tests derive their other sizes
// from it: 32, 72 and 128 bytes.
constexpr std::size_t boardSize = 64;

// Longer than any wait of the tests for a waiter to return: a waiter that
// returns has not run out of time.
constexpr std::uint32_t longTimeout = 120000;

// The process identifier keeps concurrent runs apart and the counter keeps calls within one run
// apart, so no test meets a board that another still holds open. The first call of process 4242
// with "size" gives "pellandra-test-board-size-4242-0".
std::string uniqueName(const std::string &what) {
    static std::atomic<int> counter{0};
    return "pellandra-test-board-" + what + "-" +
           std::to_string(pellandra::test::currentProcessId()) + "-" + std::to_string(counter++);
}

// A refusal comes back as an empty optional, so the tests of sizes can expect it; open() below
// turns the same refusal into an exception.
std::optional<SharedBoard> tryOpen(const std::string &name, std::size_t size,
                                   NamedMutexFailure *failure = nullptr) {
    return SharedBoard::createOrOpen(pellandra::platform::utf8ToUtf16(name), lockObjectFingerprint,
                                     size, failure);
}

// For boards the test cannot do without: the exception ends the test body as a failure that
// carries the reason, which spares the callers a check of their own.
SharedBoard open(const std::string &name, std::size_t size = boardSize) {
    NamedMutexFailure failure;
    std::optional<SharedBoard> board = tryOpen(name, size, &failure);
    if (!board) {
        throw std::runtime_error("cannot open the board " + name + ": " + failure.reason);
    }
    return std::move(*board);
}

// The bytes stay writable through a const board: constness covers the handle, not the memory that
// it shares with others.
unsigned char *bytesOf(const SharedBoard &board) {
    return static_cast<unsigned char *>(board.bytes());
}

// The index counts 32-bit words, not bytes: index 1 is bytes 4 to 7. The cast needs the start of
// the board to be aligned, which the first test asserts, and an untouched board reads as the value
// 0.
std::atomic<std::uint32_t> &wordOf(const SharedBoard &board, std::size_t index = 0) {
    return static_cast<std::atomic<std::uint32_t> *>(board.bytes())[index];
}

// The size must not exceed the one the board was opened with, since the bytes are read straight
// from its memory.
bool allZero(const SharedBoard &board, std::size_t size = boardSize) {
    return std::all_of(bytesOf(board), bytesOf(board) + size,
                       [](unsigned char b) { return b == 0; });
}

// A board_host process and the lines it has written so far.
class BoardHost {
  public:
    explicit BoardHost(const std::vector<std::string> &steps)
        : process_(pellandra::test::helperPath("board_host"), steps) {}

    // Polls the whole output afresh each time, so a line written before the call counts too, and
    // calls may come in another order than the lines or after finishes(). The line must match in
    // full, not just at its start.
    bool says(const std::string &line) {
        return eventually([&] {
            const auto lines = pellandra::test::splitLines(process_.standardOutput());
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }

    // Gives the first line with the prefix, or nothing if none appears before the polling gives
    // up. The result of eventually() can be dropped because the optional already says whether a
    // line was found.
    std::optional<std::string> lineStartingWith(const std::string &prefix) {
        std::optional<std::string> found;
        eventually([&] {
            for (const auto &line : pellandra::test::splitLines(process_.standardOutput())) {
                if (line.starts_with(prefix)) {
                    found = line;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Waits until it ends by itself and tells whether it ended well.
    bool finishes() {
        // An empty status means that no end was observed, which counts as a failure just as
        // another exit code does.
        const std::optional<int> status = process_.wait();
        return status && pellandra::test::exitedWith(*status, 0);
    }

    pellandra::test::ChildProcess &process() { return process_; }
    std::string output() const { return process_.standardOutput(); }

  private:
    pellandra::test::ChildProcess process_;
};

std::string openStep(const std::string &name, std::size_t size = boardSize) {
    return "open:" + name + ":" + std::to_string(size);
}

// A waiter on a thread of its own: its thread's identifier, once it runs,
// and the word as it found it after its wait.
class ThreadWaiter {
  public:
    // The thread keeps a reference to the board, so the board must be declared before the waiter
    // and outlive it.
    ThreadWaiter(const SharedBoard &board, std::uint32_t expected, std::uint32_t timeout)
        : thread_([this, &board, expected, timeout] {
              threadId_.store(pellandra::test::currentThreadId());
              board.waitWhile(wordOf(board), expected, timeout);
              // Stored before returned_, so that whoever sees returned() true also reads the final
              // value from seen(). In the opposite order a test could still read the initial 0.
              seen_.store(wordOf(board).load());
              returned_.store(true);
          }) {}
    // Joining blocks until the wait is over. A test that gives up on a waiter has to wake it
    // first, or the end of its scope lasts as long as the waiter's time-out.
    ~ThreadWaiter() { thread_.join(); }

    // Once the thread is about to wait; on Linux, once it sleeps in the
    // kernel's futex call, so that a wake-up reaches it inside its wait.
    bool waiting() {
        // Zero stands for a thread that has not run yet. The identifier is needed below to ask for
        // the system call of this very thread.
        if (!eventually([&] { return threadId_.load() != 0; })) {
            return false;
        }
#ifndef _WIN32
        // A waiter that is already back will not enter the futex call again, so its return ends
        // the polling as well; otherwise it would go on until it ran out of time.
        return eventually([&] {
            return returned_.load() ||
                   pellandra::test::blockingSystemCall(pellandra::test::currentProcessId(),
                                                       static_cast<int>(threadId_.load())) ==
                       std::to_string(SYS_futex);
        });
#else
        return true;
#endif
    }
    bool returned() const {
        return returned_.load();
    }
    std::uint32_t seen() const {
        return seen_.load();
    }

  private:
    std::atomic<long> threadId_{0};
    std::atomic<bool> returned_{false};
    std::atomic<std::uint32_t> seen_{0};
    // Must stay the last member: members are initialised in the order of their declaration, and
    // the thread writes to the three atomics as soon as it starts.
    std::thread thread_;
};

// ---------------------------------------------------------------------------
// 1. The bytes: shared by every handle, zero once every handle has gone
// ---------------------------------------------------------------------------

TEST(SharedBoardBytes, EveryHandleOfEveryProcessSeesTheSameBytes) {
    const std::string name = uniqueName("shared");
    SharedBoard first = open(name);
    // Atomics of up to eight bytes can then be laid directly over the board, as wordOf() does with
    // 32-bit words.
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(first.bytes()) % 8, 0u);
    EXPECT_TRUE(allZero(first)) << "a new board holds nothing";
    for (std::size_t index = 0; index < boardSize; ++index) {
        // Gives 64 different bytes, none of them zero, so a shifted or missing stretch shows.
        // Index 0 gives 1, and index 63 gives 442, which is stored as 442 - 256 = 186.
        bytesOf(first)[index] = static_cast<unsigned char>(index * 7 + 1);
    }

    SharedBoard second = open(name);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(second.bytes()) % 8, 0u);
    EXPECT_EQ(std::memcmp(first.bytes(), second.bytes(), boardSize), 0);
    // The way back: a write through the second handle must show through the first, which a mere
    // copy of the bytes would not do. The pattern left 0xBA here, so the value does change.
    bytesOf(second)[boardSize - 1] = 0xAB;
    EXPECT_EQ(bytesOf(first)[boardSize - 1], 0xAB);

    // Taken after the write of 0xAB and before the helper starts, so it is exactly what the helper
    // has to read.
    const std::string before = hexOf(bytesOf(first), boardSize);
    BoardHost other({openStep(name), "read:" + std::to_string(boardSize), "write:c0ffee", "close"});
    ASSERT_TRUE(other.finishes()) << other.output();
    EXPECT_TRUE(other.says("read " + before)) << other.output();
    // The helper's three bytes take the first six hex digits; from the seventh on, the text must
    // be the old one.
    EXPECT_EQ(hexOf(bytesOf(second), boardSize), "c0ffee" + before.substr(6));
}

TEST(SharedBoardBytes, AreZeroAgainOnceEveryHandleHasGone) {
    struct Case {
        const char *label;
        // Fills the board of the name, and leaves no handle of it open.
        std::function<void(const std::string &name)> fillAndLeave;
    };
    // Eight bytes of 0x5A in hex, the same content that the first case writes with memset.
    const std::string filled = "5a5a5a5a5a5a5a5a";
    const Case cases[] = {
        {"closed in this process",
         [&](const std::string &name) {
             // The handle goes with this local variable at the end of the lambda, and it is the
             // sole one of the name.
             SharedBoard board = open(name);
             std::memset(board.bytes(), 0x5A, 8);
         }},
        {"left open by a process that exited",
         [&](const std::string &name) {
             // There is no "close" step: the end of the process itself has to give up the handle.
             BoardHost filler({openStep(name), "write:" + filled});
             EXPECT_TRUE(filler.finishes()) << filler.output();
         }},
        {"left open by a process that was killed",
         [&](const std::string &name) {
             // The "hold" step keeps the process alive with its board open. Its line comes after
             // the write, so the kill hits a board that is already filled.
             BoardHost filler({openStep(name), "write:" + filled, "hold"});
             ASSERT_TRUE(filler.says("holding")) << filler.output();
             filler.process().kill(SIGKILL);
             // Collecting the process makes sure that it has ended before the caller opens the
             // name again.
             EXPECT_TRUE(filler.process().wait());
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = uniqueName("again");
        c.fillAndLeave(name);
        // Stays open while the reader runs below; without it the name would start again from zeros
        // and the reader would not find the bytes.
        SharedBoard fresh = open(name);
        EXPECT_TRUE(allZero(fresh));
        // A second handle meanwhile keeps what the first one wrote.
        std::memset(fresh.bytes(), 0x5A, 8);
        BoardHost reader({openStep(name), "read:8"});
        EXPECT_TRUE(reader.finishes()) << reader.output();
        EXPECT_TRUE(reader.says("read " + filled)) << reader.output();
    }
}

// ---------------------------------------------------------------------------
// 2. One size per name, within the bounds
// ---------------------------------------------------------------------------

TEST(SharedBoardSize, ABoardOfAnotherSizeIsRefusedWhileTheFirstIsOpen) {
    const std::string name = uniqueName("size");
    // Held in an optional so that the test can give up this handle before its own end.
    std::optional<SharedBoard> first = open(name);
    std::memset(first->bytes(), 0x11, boardSize);
    // One smaller size, one slightly larger and the largest permitted: 32, 72 and maximumSize
    // against the open 64.
    for (const std::size_t other : {boardSize / 2, boardSize + 8, SharedBoard::maximumSize}) {
        SCOPED_TRACE(other);
        // A new one for each size, so that a reason left from the previous refusal cannot satisfy
        // the check.
        NamedMutexFailure failure;
        EXPECT_FALSE(tryOpen(name, other, &failure));
        EXPECT_FALSE(failure.reason.empty());
    }
    // The helper ends well even though its open is refused, so the exit code does not tell; the
    // refusal shows in its "open none" line.
    BoardHost otherProcess({openStep(name, boardSize * 2)});
    ASSERT_TRUE(otherProcess.finishes()) << otherProcess.output();
    EXPECT_TRUE(otherProcess.lineStartingWith("open none ")) << otherProcess.output();

    // The refusals changed nothing of the board, which opens at its size.
    SharedBoard again = open(name);
    EXPECT_EQ(std::count(bytesOf(again), bytesOf(again) + boardSize, 0x11),
              static_cast<std::ptrdiff_t>(boardSize));
    // Both handles have to go: either one left open would keep the name at 64 bytes, and the open
    // with 128 below would be refused.
    again.close();
    first.reset();
    // With every handle gone the name takes any size.
    SharedBoard larger = open(name, boardSize * 2);
    EXPECT_TRUE(allZero(larger, boardSize * 2));
}

TEST(SharedBoardSize, OnlySizesFromOneToTheLargestAreTaken) {
    struct Case {
        std::size_t size;
        bool taken;
    };
    // The two ends of the range and their neighbours just outside it.
    for (const Case &c : {Case{0, false}, Case{1, true}, Case{SharedBoard::maximumSize, true},
                          Case{SharedBoard::maximumSize + 1, false}}) {
        SCOPED_TRACE(c.size);
        NamedMutexFailure failure;
        // A fresh name for each size, so that a refusal can come from the bounds alone and not
        // from a board of another size.
        const std::optional<SharedBoard> board = tryOpen(uniqueName("bounds"), c.size, &failure);
        EXPECT_EQ(board.has_value(), c.taken) << failure.reason;
        if (board) {
            EXPECT_TRUE(allZero(*board, c.size));
            // Every byte of it can be written.
            std::memset(board->bytes(), 0xFF, c.size);
        } else {
            EXPECT_FALSE(failure.reason.empty());
        }
    }
}

TEST(SharedBoardName, ABoardAndAMutexOfOneNameAreObjectsApart) {
    // Both orders, because a clash of the two kinds would show in whichever is created second.
    for (const bool boardFirst : {true, false}) {
        SCOPED_TRACE(boardFirst ? "board first" : "mutex first");
        const std::string name = uniqueName("apart");
        std::optional<SharedBoard> board;
        if (boardFirst) {
            board = open(name);
        }
        std::optional<NamedMutex> mutex =
            NamedMutex::createOrOpen(pellandra::platform::utf8ToUtf16(name), lockObjectFingerprint);
        ASSERT_TRUE(mutex);
        if (!boardFirst) {
            board = open(name);
        }
        EXPECT_TRUE(allZero(*board));
        // With a time-out of 0 the mutex must be free at once, so the board of the same name does
        // not count as its owner.
        EXPECT_EQ(mutex->wait(0), pellandra::platform::WaitResult::Taken);
        EXPECT_TRUE(mutex->release());
    }
}

TEST(SharedBoardName, NamesAsLongAsTheLibraryMakesThemTellTheirBoardsApart) {
    // The library cuts an object's name at 511 units; these differ in the last.
    const std::string stem = uniqueName("long") + "-";
    // The filler brings the stem to 510 characters and the letter makes 511. A stem of 33
    // characters, for example, gets 477 times 'x'.
    const std::string first = stem + std::string(510 - stem.size(), 'x') + "a";
    const std::string second = stem + std::string(510 - stem.size(), 'x') + "b";
    ASSERT_EQ(first.size(), 511u);
    SharedBoard board = open(first);
    std::memset(board.bytes(), 0x77, boardSize);
    SharedBoard again = open(first);
    // The full-length name must lead back to the same board; otherwise the zeros found under the
    // second name would prove nothing.
    EXPECT_EQ(bytesOf(again)[boardSize - 1], 0x77);
    SharedBoard other = open(second);
    EXPECT_TRUE(allZero(other));
}

// ---------------------------------------------------------------------------
// 3. The wait on a word and its wake-up
// ---------------------------------------------------------------------------

TEST(SharedBoardWait, ReturnsByItselfWhenTheWordDiffersOrTheTimeOutRunsOut) {
    struct Case {
        const char *label;
        std::uint32_t word;
        std::uint32_t expected;
        std::uint32_t timeout;
    };
    const Case cases[] = {
        {"the word differs", 7, 0, longTimeout},
        {"nothing changes", 0, 0, 20},
        {"nothing changes, no time at all", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        SharedBoard board = open(uniqueName("timeout"));
        wordOf(board).store(c.word);
        {
            // The inner scope joins the waiter before the word is checked below, so the check also
            // covers whatever the wait did up to its end.
            ThreadWaiter waiter(board, c.expected, c.timeout);
            EXPECT_TRUE(eventually([&] { return waiter.returned(); }));
            if (!waiter.returned()) {
                // Let the waiter go before the test goes on.
                wordOf(board).store(c.word + 1);
                // Without this the waiter's destructor could sit in the join for the whole of
                // longTimeout.
                board.wakeAll(wordOf(board));
            }
        }
        // Waiting must leave the word as it was. After the rescue above this check fails too,
        // since the word then holds one more.
        EXPECT_EQ(wordOf(board).load(), c.word);
    }
}

TEST(SharedBoardWait, AWakeEndsTheWaitThoughTheWordHoldsStill) {
    SharedBoard board = open(uniqueName("still"));
    // A new board's word is 0, which equals the expected value, so the waiter does go to sleep.
    ThreadWaiter waiter(board, 0, longTimeout);
    ASSERT_TRUE(waiter.waiting());
    // A wake-up given just before the wait began may be missed: wake until
    // the waiter is back.
    EXPECT_TRUE(eventually([&] {
        board.wakeAll(wordOf(board));
        return waiter.returned();
    }));
    // The word was not touched, so the return is owed to the wake-up and not to a change.
    EXPECT_EQ(waiter.seen(), 0u);
}

TEST(SharedBoardWait, AWakeAfterAChangeOfTheWordEndsTheWaitOfEveryProcess) {
    struct Case {
        const char *label;
        // Tells which side runs in a helper process; the side that does not runs in this one, with
        // the waiter on a thread of its own.
        bool waiterIsAnotherProcess;
        bool wakerIsAnotherProcess;
    };
    const Case cases[] = {
        {"another thread wakes", false, false},
        {"another process wakes", false, true},
        {"another process waits", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = uniqueName("wake");
        SharedBoard board = open(name);
        std::optional<ThreadWaiter> waiter;
        std::optional<BoardHost> otherWaiter;
        if (c.waiterIsAnotherProcess) {
            otherWaiter.emplace(std::vector<std::string>{
                openStep(name), "wait-while:0:0:" + std::to_string(longTimeout)});
            ASSERT_TRUE(otherWaiter->says("waiting")) << otherWaiter->output();
#ifndef _WIN32
            // The "waiting" line is written before the helper sleeps, so the test also asks the
            // kernel whether it has reached the futex call. Only then does the single wake-up
            // below meet a waiter inside its wait.
            ASSERT_TRUE(eventually([&] {
                return pellandra::test::blockingSystemCall(otherWaiter->process().pid()) ==
                       std::to_string(SYS_futex);
            })) << otherWaiter->output();
#endif
        } else {
            waiter.emplace(board, 0, longTimeout);
            ASSERT_TRUE(waiter->waiting());
        }

        // One change and one wake-up after it: never missed.
        if (c.wakerIsAnotherProcess) {
            BoardHost waker({openStep(name), "store:0:1", "wake:0"});
            EXPECT_TRUE(waker.finishes()) << waker.output();
        } else {
            // The store must come first: a waiter that is just about to sleep then finds 1 instead
            // of the expected 0 and returns. Woken before the store, it could come back with the
            // old value and fail the check of seen().
            wordOf(board).store(1);
            board.wakeAll(wordOf(board));
        }

        if (otherWaiter) {
            EXPECT_TRUE(otherWaiter->says("waited 1")) << otherWaiter->output();
            EXPECT_TRUE(otherWaiter->finishes()) << otherWaiter->output();
        } else {
            EXPECT_TRUE(eventually([&] { return waiter->returned(); }));
            EXPECT_EQ(waiter->seen(), 1u);
        }
    }
}

// ---------------------------------------------------------------------------
// 4. Process identities
// ---------------------------------------------------------------------------

ProcessIdentity identityFrom(const std::string &line) {
    std::istringstream words(line);
    std::string label;
    ProcessIdentity identity;
    words >> label >> identity.id >> identity.started;
    return identity;
}

TEST(ProcessIdentity, TellsTheCallingProcessFromEveryOther) {
    const ProcessIdentity own = pellandra::platform::currentProcessIdentity();
    EXPECT_EQ(own.id, pellandra::platform::processId());
    EXPECT_NE(own.started, 0u);
    EXPECT_TRUE(processStillRuns(own));

    struct Case {
        const char *label;
        // An identifier alone is not enough, because systems hand out the number of an ended
        // process again. The start tells the two bearers of one number apart.
        ProcessIdentity identity;
    };
    // The first two keep this process's own number and move the start by just one, so the
    // comparison has to be exact.
    const Case others[] = {
        {"a later start", {own.id, own.started + 1}},
        {"an earlier start", {own.id, own.started - 1}},
        // Above every identifier that systems hand out, and a multiple of
        // four, which Windows would otherwise round down to another's.
        {"an identifier that no process bears", {0x7FFFFFFC, own.started}},
        {"no identifier", {0, 0}},
        {"a negative identifier", {-4, 0}},
    };
    for (const Case &c : others) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(processStillRuns(c.identity));
    }
}

TEST(ProcessIdentity, AnotherProcessRunsUntilItEndsThoughNotYetCollected) {
    struct Case {
        const char *label;
        bool killed; // else it ends by itself once the word changes
    };
    for (const Case &c : {Case{"ends by itself", false}, Case{"is killed", true}}) {
        SCOPED_TRACE(c.label);
        const std::string name = uniqueName("identity");
        SharedBoard board = open(name);
        // The identity is printed before the step that blocks, so the test can read it while the
        // child is certain to be running still.
        BoardHost child({openStep(name), "identity",
                         c.killed ? "hold" : "wait-while:0:0:" + std::to_string(longTimeout)});
        const std::optional<std::string> line = child.lineStartingWith("identity ");
        ASSERT_TRUE(line) << child.output();
        const ProcessIdentity identity = identityFrom(*line);
        EXPECT_EQ(identity.id, child.process().pid());
        EXPECT_TRUE(processStillRuns(identity));
        EXPECT_FALSE(processStillRuns({identity.id, identity.started + 1}));

        // Nothing collects the child until it no longer runs.
        if (c.killed) {
            ASSERT_TRUE(child.says("holding")) << child.output();
            child.process().kill(SIGKILL);
        } else {
            ASSERT_TRUE(child.says("waiting")) << child.output();
            // Needs no look at the futex call first: if the child is not asleep yet, it finds 1
            // instead of 0 and does not wait.
            wordOf(board).store(1);
            board.wakeAll(wordOf(board));
        }
        // Has to come before the wait() below. On POSIX an ended child keeps its process entry
        // until its parent collects it, and an identity must count as gone already in that state.
        EXPECT_TRUE(eventually([&] { return !processStillRuns(identity); }));
        const std::optional<int> status = child.process().wait();
        ASSERT_TRUE(status);
        EXPECT_TRUE(c.killed ? pellandra::test::killedBy(*status, SIGKILL)
                             : pellandra::test::exitedWith(*status, 0))
            << child.output();
        // Asked again after the collection, when the system may give the number to another
        // process.
        EXPECT_FALSE(processStillRuns(identity));
    }
}

// ---------------------------------------------------------------------------
// 5. Other users
// ---------------------------------------------------------------------------

#ifndef _WIN32
// Windows has no second account to run as under wine; its boards' DACL is
// tested in win32_shared_board_test.

TEST(SharedBoardUsers, AnotherUsersProcessOfTheSameNameFindsABoardOfItsOwn) {
    // Only root may switch a child to an account of its choice, so under other users the test is
    // skipped instead of failing.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "runs only as root: it must start processes of two other accounts";
    }
    // The owner is nobody; the other account has no entry in the user database.
    const std::string owner = "as-uid:65534";
    const std::string other = "as-uid:64999";
    const std::string name = uniqueName("users");
    // The account step stands before the open, so that the board is created as that user. The
    // holder stays alive for the rest of the test and keeps the bytes in place.
    BoardHost holder({owner, openStep(name), "write:0123456789abcdef", "hold"});
    ASSERT_TRUE(holder.says("holding")) << holder.output();

    // Reads zeros although the holder's board of the same name is open and filled, then writes
    // over its own board, which the next helper uses as a cross-check.
    BoardHost stranger({other, openStep(name), "read:8", "write:ffffffffffffffff"});
    EXPECT_TRUE(stranger.finishes()) << stranger.output();
    EXPECT_TRUE(stranger.says("read 0000000000000000")) << stranger.output();

    // Runs after the stranger's write: finding the holder's bytes shows both that one user's
    // processes share the board and that the stranger's 0xFF bytes did not reach it.
    BoardHost sameUser({owner, openStep(name), "read:8"});
    EXPECT_TRUE(sameUser.finishes()) << sameUser.output();
    EXPECT_TRUE(sameUser.says("read 0123456789abcdef")) << sameUser.output();
}
#endif

} // namespace
