// The system's objects behind a shared board on Windows, by name: a section
// of memory and the two events of its wake-ups, each named after the board
// with a mark of its own, in the namespace of the named mutexes.
#pragma once

#include <string>
#include <string_view>

namespace pellandra::platform::win32 {

enum class BoardObject {
    Memory,   // the section of the board's bytes
    EvenWake, // the event that the wake-ups of even numbers set
    OddWake,  // the event that the wake-ups of odd numbers set
};

// The name of one of a board's objects: the board's name and a mark. A mutex
// goes by the name it is given alone, and the marks begin with a slash, which
// no lock name of the library holds (a channel name holds no path separator,
// nor does an account's name), so that the name of a board and that of a
// mutex never meet.
std::wstring sharedBoardObjectName(std::u16string_view name, BoardObject object);

} // namespace pellandra::platform::win32
