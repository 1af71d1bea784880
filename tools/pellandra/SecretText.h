// The envelope secret as the command makes it, the same on every system: 71
// random bytes written as 142 hexadecimal digits and a line feed, in buffers
// that are wiped when they go.
#pragma once

#include "Message/Secret.h"
#include "platform/platform.h"

#include <array>
#include <cstddef>

namespace pellandra::command {

// Length of the secret in bytes, the library's; the file holds it as twice as
// many hex digits.
inline constexpr std::size_t secretSize = envelopeSecretSize;
inline constexpr std::size_t secretTextSize = envelopeSecretDigits + 1; // digits and a line feed

// Bytes that are wiped when they go, on every way out, so no copy of the
// secret stays behind in memory.
template <std::size_t Size> struct WipedBuffer {
    std::array<unsigned char, Size> bytes{};
    WipedBuffer() = default;
    WipedBuffer(const WipedBuffer &) = delete;
    WipedBuffer &operator=(const WipedBuffer &) = delete;
    ~WipedBuffer() { platform::wipeBuffer(bytes.data(), bytes.size()); }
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
