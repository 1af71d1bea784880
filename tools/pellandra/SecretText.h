// The envelope secret as the command makes it, the same on every system: 71
// random bytes written as 142 hexadecimal digits and a line feed, in buffers
// that are wiped when they go.
#pragma once

#include <array>
#include <cstddef>

namespace pellandra::command {

// Length of the secret in bytes; the file holds it as twice as many hex digits.
inline constexpr std::size_t secretSize = 71;
inline constexpr std::size_t secretTextSize = 2 * secretSize + 1; // digits and a line feed

// Bytes that are cleared when they go, on every way out, so no copy of the
// secret stays behind in memory. The writes go through a volatile pointer,
// which the compiler may not drop as dead stores.
template <std::size_t Size> struct WipedBuffer {
    std::array<unsigned char, Size> bytes{};
    WipedBuffer() = default;
    WipedBuffer(const WipedBuffer &) = delete;
    WipedBuffer &operator=(const WipedBuffer &) = delete;
    ~WipedBuffer() {
        volatile unsigned char *byte = bytes.data();
        for (std::size_t index = 0; index < Size; ++index) {
            byte[index] = 0;
        }
    }
};

// The text of the secret file: lower-case hexadecimal digits, then a line feed.
inline void encodeSecretText(const WipedBuffer<secretSize> &secret,
                             WipedBuffer<secretTextSize> &text) {
    constexpr char digits[] = "0123456789abcdef";
    for (std::size_t index = 0; index < secretSize; ++index) {
        text.bytes[2 * index] = static_cast<unsigned char>(digits[secret.bytes[index] >> 4]);
        text.bytes[2 * index + 1] = static_cast<unsigned char>(digits[secret.bytes[index] & 0x0f]);
    }
    text.bytes[secretTextSize - 1] = '\n';
}

} // namespace pellandra::command
