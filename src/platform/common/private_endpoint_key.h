// The key that names a channel's private local endpoint on every system.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace pellandra::platform {

inline constexpr std::size_t privateEndpointKeyLength = 32;

// Whether the text is a channel's key: 32 lowercase hexadecimal digits.
inline bool isPrivateEndpointKey(std::string_view key) {
    return key.size() == privateEndpointKeyLength &&
           std::all_of(key.begin(), key.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace pellandra::platform
