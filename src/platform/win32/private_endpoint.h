// Where the current user's private local endpoints stand on Windows: named
// pipes whose names hold the user's SID and the login session, for the
// implementation and for the tests that check the naming from outside.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace pellandra::platform::win32 {

// The private pipe's name (without "\\.\pipe\"): "pellandra-private-", the
// SID's text, "-", the session's number, "-" and the channel's key. A SID
// whose text would make the name longer than a local endpoint's path may be
// stands as "x" and 32 hexadecimal digits of its fingerprint.
std::string privatePipeName(std::string_view sidText, std::uint32_t session,
                            std::string_view channelKey, NameFingerprint fingerprint);

} // namespace pellandra::platform::win32
