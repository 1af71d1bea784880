// What the system's named objects of a user (mutexes, boards) share: why the
// system gave no handle, in a few words for the log.
#pragma once

#include "platform/platform.h"
#include "platform/win32/win32.h"

#include <optional>
#include <string>

namespace pellandra::platform::win32 {

// A few words for the log on why the system gave no handle.
std::string namedObjectFailureReason(DWORD error);

// Tells the caller why, keeping the system's last error for it as well.
std::nullopt_t refuseNamedObject(DWORD error, NamedMutexFailure *failure);

} // namespace pellandra::platform::win32
