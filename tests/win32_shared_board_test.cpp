// The Win32 objects behind a shared board: a section and two events, each
// with a DACL that lets the current user alone in, and what becomes of a
// board whose name the system refuses or something else holds.
#include "Tool/NamedLock.h"
#include "platform/platform.h"
#include "platform/win32/security.h"
#include "platform/win32/shared_board.h"
#include "platform/win32/win32.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <aclapi.h>

#include <atomic>
#include <functional>
#include <string>

namespace {

using pellandra::lockObjectFingerprint;
using pellandra::platform::NamedMutexFailure;
using pellandra::platform::SharedBoard;
using pellandra::platform::win32::BoardObject;
using pellandra::platform::win32::Handle;
using pellandra::platform::win32::sharedBoardObjectName;

// Checks the named section and two events behind a shared board from outside, by opening or
// occupying their names through the Win32 API. One test creates a board, reads the owner and DACL
// of its objects through separate handles, then drops the board and expects the names to be gone.
// The other gives the board names that cannot work, or puts something else under one of them
// first, and expects no board and a stated reason. Both derive the system names with
// sharedBoardObjectName, so they look where the board itself looks.
constexpr std::size_t boardSize = 64;

// The process id keeps test runs side by side apart, and the counter keeps names within one run
// apart, so a leftover or parallel board cannot be opened by mistake.
std::u16string uniqueName(const std::string &what) {
    static std::atomic<int> counter{0};
    return pellandra::platform::utf8ToUtf16("pellandra-test-board-" + what + "-" +
                                            std::to_string(pellandra::test::currentProcessId()) +
                                            "-" + std::to_string(counter++));
}

const BoardObject boardObjects[] = {BoardObject::Memory, BoardObject::EvenWake,
                                    BoardObject::OddWake};

// Opens and does not create, so an invalid handle can mean that the name is gone; the first test
// relies on this at its end. READ_CONTROL is the right that reading the owner and the DACL needs.
Handle openForReadControl(const std::u16string &name, BoardObject object) {
    const std::wstring objectName = sharedBoardObjectName(name, object);
    return Handle(object == BoardObject::Memory
                      ? ::OpenFileMappingW(READ_CONTROL, FALSE, objectName.c_str())
                      : ::OpenEventW(READ_CONTROL, FALSE, objectName.c_str()));
}

// The user owns them also when the process is elevated.
TEST(Win32SharedBoard, EveryObjectIsTheUsersAndLetsTheUserAloneIn) {
    const std::u16string name = uniqueName("dacl");
    std::optional<SharedBoard> board =
        SharedBoard::createOrOpen(name, lockObjectFingerprint, boardSize);
    ASSERT_TRUE(board);
    const std::optional<pellandra::platform::win32::Sid> user =
        pellandra::platform::win32::currentUserSid();
    ASSERT_TRUE(user);
    for (const BoardObject object : boardObjects) {
        SCOPED_TRACE(static_cast<int>(object));
        const Handle handle = openForReadControl(name, object);
        ASSERT_TRUE(handle.valid()) << ::GetLastError();
        PSID objectOwner = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        // Returns its error code instead of setting the last error. The owner and DACL pointers
        // point into the descriptor, which the caller must release with LocalFree, so it has to
        // outlive the checks below.
        ASSERT_EQ(::GetSecurityInfo(handle.get(), SE_KERNEL_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    &objectOwner, nullptr, &dacl, nullptr, &descriptor),
                  static_cast<DWORD>(ERROR_SUCCESS));
        const pellandra::platform::win32::LocalMemory<void> owner(descriptor);
        ASSERT_NE(dacl, nullptr) << "no DACL lets everybody in";
        // An empty DACL would let nobody in and a second entry could admit someone else, so
        // exactly one is expected.
        ASSERT_EQ(dacl->AceCount, 1u);
        void *ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, 0, &ace));
        ASSERT_EQ(static_cast<ACE_HEADER *>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
        // The SID lies inside the entry and begins at SidStart, so the address of that field is
        // the address of the SID.
        EXPECT_TRUE(::EqualSid(&static_cast<ACCESS_ALLOWED_ACE *>(ace)->SidStart,
                               const_cast<std::uint8_t *>(user->data())));
        ASSERT_NE(objectOwner, nullptr);
        EXPECT_TRUE(::EqualSid(objectOwner, const_cast<std::uint8_t *>(user->data())));
    }
    // The objects go with the board's last handle.
    board.reset();
    // This relies on the handles of the loop above being closed at the end of their pass; one
    // still open would keep its name alive.
    for (const BoardObject object : boardObjects) {
        EXPECT_FALSE(openForReadControl(name, object).valid()) << static_cast<int>(object);
    }
}

// Sections, events and mutexes share one namespace, so a mutex under a board's name stops the
// board from making its own object there.
TEST(Win32SharedBoard, ANameThatTheSystemRefusesOrThatAnotherObjectHoldsIsRefused) {
    struct Case {
        const char *label;
        std::u16string name;
        // Puts something under one of the board's names; what it returns
        // holds it there until the case ends.
        std::function<Handle(const std::u16string &name)> squat;
        const char *reason; // or null where any reason will do
    };
    const auto nothing = [](const std::u16string &) { return Handle(); };
    // Returns a function for Case::squat that remembers which of the board's names to occupy.
    const auto mutexAt = [](BoardObject object) {
        return [object](const std::u16string &name) {
            return Handle(
                ::CreateMutexW(nullptr, FALSE, sharedBoardObjectName(name, object).c_str()));
        };
    };
    // The length 30 is 25 units, the zero and the 4 units of "unit"; without it the string would
    // end at the zero and be a valid name. The mutex at OddWake leaves the board's other two names
    // free, so that one object must cause the refusal.
    const Case cases[] = {
        {"a backslash", u"pellandra-test\\inner", nothing, "name refused"},
        {"a zero unit", std::u16string(u"pellandra-test-board-zero\0unit", 30), nothing,
         "name refused"},
        {"a mutex at the board's memory", uniqueName("mutex-memory"), mutexAt(BoardObject::Memory),
         "name held by another kind of object"},
        {"a mutex at a wake-up", uniqueName("mutex-wake"), mutexAt(BoardObject::OddWake),
         "name held by another kind of object"},
        {"a section too small for a board", uniqueName("small"),
         [](const std::u16string &name) {
             // Backed by the paging file and asked for 16 bytes, where the board asks for 64.
             return Handle(
                 ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16,
                                      sharedBoardObjectName(name, BoardObject::Memory).c_str()));
         },
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Must stay a named variable: a temporary would give the name up before the board is
        // tried.
        const Handle squatter = c.squat(c.name);
        // Fresh for each case, so a reason cannot carry over from the case before.
        NamedMutexFailure failure;
        EXPECT_FALSE(SharedBoard::createOrOpen(c.name, lockObjectFingerprint, boardSize, &failure));
        if (c.reason != nullptr) {
            EXPECT_EQ(failure.reason, c.reason);
        } else {
            EXPECT_FALSE(failure.reason.empty());
        }
    }
}

} // namespace
