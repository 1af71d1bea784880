// Bytes as lower-case hexadecimal text, as the board tests and their host
// program print and compare them.
#pragma once

#include <cstddef>
#include <string>

namespace pellandra::test {

inline std::string hexOf(const unsigned char *bytes, std::size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t index = 0; index < count; ++index) {
        text.push_back(digits[bytes[index] >> 4]);
        text.push_back(digits[bytes[index] & 0xF]);
    }
    return text;
}

} // namespace pellandra::test
