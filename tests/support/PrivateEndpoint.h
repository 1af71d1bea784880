// The path of the current user's private endpoint of a channel, as the
// library names it, for tests that plant something there or remove it.
#pragma once

#include "PellandraIPC/Channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pellandra::test {

inline std::string privateEndpointPath(const std::string &channel) {
    std::string why;
    const std::optional<std::string> address =
        pellandra::privateEndpointAddress(channel.c_str(), why);
    EXPECT_TRUE(address) << why;
    return address ? address->substr(6) : std::string(); // after "ipc://"
}

} // namespace pellandra::test
