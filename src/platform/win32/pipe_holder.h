// Who holds the name of a pipe that a new listener finds taken, by what
// opening the pipe as a client told.
#pragma once

#include "platform/win32/win32.h"

#include <optional>

namespace pellandra::platform::win32 {

enum class PipeHolder {
    // A listener of the user's own in this login session, whose process is
    // closing it or ending, or one that went an instant ago: the name will be
    // free, or is already.
    OursEnding,
    // A live listener of the user's other login session, whose own locks keep
    // it going: waiting will not free the name.
    AnotherSession,
    // A listener of another account, which lets no one else in.
    AnotherAccount,
};

// `opened` tells whether the pipe took our connection, `openError` the
// system's error when it did not; the sessions are the pipe server's and
// ours, each nothing when the system did not tell it.
PipeHolder judgePipeHolder(bool opened, DWORD openError, std::optional<DWORD> serverSession,
                           std::optional<DWORD> ourSession);

} // namespace pellandra::platform::win32
