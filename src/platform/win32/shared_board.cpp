// Shared boards on Windows: a section of the paging file, named in the
// namespace of the named mutexes with the same DACL that lets the user alone
// in, and two events of the same kind for the wake-ups.
//
// A section lives while a handle or a view of it is open in any process (the
// system closes those of a process that ends or is killed) and a new one is
// zero-filled: that is all the board's lifetime needs. Every section is made
// of one size, the largest board's bytes and a small record of the board's
// own behind them, so that the handles of two sizes map the same memory and
// the record tells the size that the first of them claimed.
//
// The system has no wait on an address that reaches another process, so the
// wake-ups go through the record's count of wake-ups and a pair of
// manual-reset events, one for the wake-ups of even numbers and one for those
// of odd numbers. A waiter notes the count, looks at the word, and waits for
// the event of the next wake-up; a waker counts its wake-up, resets the event
// of the one after and sets its own. A change of the word before its wake is
// never missed: the waiter either sees the change or waits for an event that
// the wake sets. A waiter is never reset out of its wait by another waiter
// either; it misses a wake only when two more come between its look at the
// count and its wait, and returns early only when two wakers cross.
#include "platform/win32/shared_board.h"

#include "platform/platform.h"
#include "platform/win32/named_object.h"
#include "platform/win32/security.h"
#include "platform/win32/win32.h"

#include <new>

namespace pellandra::platform {

// What a SharedBoard holds: the section, its view, and the two events.
struct SharedBoardState {
    win32::Handle section;
    void *view = nullptr;
    win32::Handle wakeEvents[2]; // of the even wake-ups, and of the odd ones

    SharedBoardState() = default;
    SharedBoardState(const SharedBoardState &) = delete;
    SharedBoardState &operator=(const SharedBoardState &) = delete;
    ~SharedBoardState() {
        if (view != nullptr) {
            ::UnmapViewOfFile(view);
        }
    }
};

void SharedBoardCloser::operator()(SharedBoardState *state) const noexcept {
    delete state;
}

namespace {

using win32::BoardObject;
using win32::refuseNamedObject;

// The board's own record, behind the largest board's bytes.
struct BoardRecord {
    std::uint32_t size;  // the size the first handle claimed; 0 until then
    std::uint32_t wakes; // the wake-ups so far, wrapping around
};

constexpr std::size_t recordOffset = SharedBoard::maximumSize;
constexpr std::size_t sectionSize = recordOffset + sizeof(BoardRecord);
static_assert(recordOffset % alignof(std::uint32_t) == 0);

BoardRecord &recordOf(const SharedBoardState &state) {
    return *reinterpret_cast<BoardRecord *>(static_cast<std::uint8_t *>(state.view) + recordOffset);
}

std::atomic_ref<std::uint32_t> wakesOf(const SharedBoardState &state) {
    return std::atomic_ref<std::uint32_t>(recordOf(state).wakes);
}

std::nullopt_t refuseBecause(const char *reason, NamedMutexFailure *failure) {
    if (failure != nullptr) {
        failure->reason = reason;
        failure->refusedFolder.clear();
    }
    return std::nullopt;
}

} // namespace

std::wstring win32::sharedBoardObjectName(std::u16string_view name, BoardObject object) {
    std::wstring objectName = toWide(name);
    switch (object) {
    case BoardObject::Memory:
        objectName += L"/board";
        break;
    case BoardObject::EvenWake:
        objectName += L"/wake-even";
        break;
    case BoardObject::OddWake:
        objectName += L"/wake-odd";
        break;
    }
    return objectName;
}

// The system's objects go by the name itself and their marks, as every build
// names them; the system refuses one too long for it. No fingerprint stands in
// for a name.
std::optional<SharedBoard> SharedBoard::createOrOpen(std::u16string_view name, NameFingerprint,
                                                     std::size_t size, NamedMutexFailure *failure) {
    if (size == 0 || size > maximumSize) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return refuseBecause("size refused", failure);
    }
    // A zero unit would silently shorten the name the system sees.
    if (name.find(u'\0') != std::u16string_view::npos) {
        return refuseNamedObject(ERROR_INVALID_NAME, failure);
    }
    const std::unique_ptr<win32::UserOnlySecurity> sectionSecurity =
        win32::UserOnlySecurity::create(SECTION_ALL_ACCESS);
    const std::unique_ptr<win32::UserOnlySecurity> eventSecurity =
        win32::UserOnlySecurity::create(EVENT_ALL_ACCESS);
    if (!sectionSecurity || !eventSecurity) {
        return refuseNamedObject(::GetLastError(), failure);
    }
    std::unique_ptr<SharedBoardState> state(new (std::nothrow) SharedBoardState{});
    if (!state) {
        return refuseNamedObject(ERROR_NOT_ENOUGH_MEMORY, failure);
    }
    // An existing section of the name is opened, which is the normal case;
    // its size stays as its maker chose it. The system refuses a name with a
    // backslash (ERROR_PATH_NOT_FOUND) and an object of another kind under
    // the name.
    state->section.reset(
        ::CreateFileMappingW(INVALID_HANDLE_VALUE, sectionSecurity->attributes(), PAGE_READWRITE, 0,
                             static_cast<DWORD>(sectionSize),
                             win32::sharedBoardObjectName(name, BoardObject::Memory).c_str()));
    if (!state->section.valid()) {
        return refuseNamedObject(::GetLastError(), failure);
    }
    // A section that another program made smaller than a board's cannot be
    // mapped whole.
    state->view =
        ::MapViewOfFile(state->section.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sectionSize);
    if (state->view == nullptr) {
        return refuseNamedObject(::GetLastError(), failure);
    }
    std::uint32_t claimed = 0;
    if (!std::atomic_ref<std::uint32_t>(recordOf(*state).size)
             .compare_exchange_strong(claimed, static_cast<std::uint32_t>(size),
                                      std::memory_order_acq_rel) &&
        claimed != size) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return refuseBecause("a board of another size holds the name", failure);
    }
    const BoardObject wakes[] = {BoardObject::EvenWake, BoardObject::OddWake};
    for (std::size_t index = 0; index < 2; ++index) {
        // Manual-reset, so that one wake-up releases every waiter at once.
        state->wakeEvents[index].reset(
            ::CreateEventW(eventSecurity->attributes(), TRUE, FALSE,
                           win32::sharedBoardObjectName(name, wakes[index]).c_str()));
        if (!state->wakeEvents[index].valid()) {
            return refuseNamedObject(::GetLastError(), failure);
        }
    }
    return SharedBoard(state.release());
}

void *SharedBoard::bytes() const noexcept {
    return state_ ? state_->view : nullptr;
}

void SharedBoard::waitWhile(const std::atomic<std::uint32_t> &word, std::uint32_t expected,
                            std::uint32_t timeoutMilliseconds) const noexcept {
    if (!state_) {
        return;
    }
    const std::atomic_ref<std::uint32_t> wakes = wakesOf(*state_);
    const std::uint32_t noted = wakes.load(std::memory_order_acquire);
    if (word.load(std::memory_order_acquire) != expected) {
        return;
    }
    // A wake-up since the note: the next one's event may be reset already.
    if (wakes.load(std::memory_order_acquire) != noted) {
        return;
    }
    // INFINITE is a value of its own; a finite time-out never means it.
    const DWORD timeout = timeoutMilliseconds == INFINITE ? INFINITE - 1 : timeoutMilliseconds;
    ::WaitForSingleObject(state_->wakeEvents[(noted + 1) & 1].get(), timeout);
}

void SharedBoard::wakeAll(const std::atomic<std::uint32_t> &) const noexcept {
    if (!state_) {
        return;
    }
    // Counting, resetting and setting never wait for another thread.
    const std::uint32_t wake = wakesOf(*state_).fetch_add(1, std::memory_order_acq_rel) + 1;
    ::ResetEvent(state_->wakeEvents[(wake + 1) & 1].get());
    ::SetEvent(state_->wakeEvents[wake & 1].get());
}

void SharedBoard::close() noexcept {
    state_.reset();
}

bool SharedBoard::isOpen() const noexcept {
    return static_cast<bool>(state_);
}

bool SharedBoard::stillNamed() const noexcept {
    // A named section keeps its name for as long as a handle is open.
    return static_cast<bool>(state_);
}

} // namespace pellandra::platform
