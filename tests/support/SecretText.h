// Envelope secrets for tests that need several known ones.
#pragma once

#include "Message/Secret.h"

#include <string>

namespace pellandra::test {

// The hexadecimal text of a secret of 71 bytes without a zero byte, as its file
// would hold it; each seed gives another secret, the same one every time.
inline std::string secretText(unsigned seed) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned index = 0; index < envelopeSecretSize; ++index) {
        const unsigned byte = (index * 37 + seed * 101 + 11) % 255 + 1;
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

} // namespace pellandra::test
