// Where the current user's private local endpoints stand on POSIX systems:
// socket files in the user's own folder of named objects, for the
// implementation and for the tests that check the naming from outside.
#pragma once

#include <string>
#include <string_view>

namespace pellandra::platform::posix {

// The private endpoint's file name in the folder: "s.", the channel's key and
// ".ipc". The folder's sweep looks only at the names of lock and board files,
// and removes regular files alone, so it never touches a socket of this name.
std::string privateEndpointFileName(std::string_view channelKey);

// The private endpoint's path in the folder.
std::string privateEndpointPathIn(std::string_view folder, std::string_view channelKey);

} // namespace pellandra::platform::posix
