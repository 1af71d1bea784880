// SHA-512 digest texts.
#pragma once

#include "Tool/Text.h"

#include <array>
#include <optional>
#include <string_view>

namespace pellandra {

// Length of a digest text: 64 bytes as two uppercase hexadecimal characters each.
inline constexpr std::size_t digestTextLength = 128;

// Length of a SHA-512 digest in bytes.
inline constexpr std::size_t digestSize = 64;

// The SHA-512 digest of the bytes, which may hold zero bytes. Nothing when it
// cannot be made.
std::optional<std::array<unsigned char, digestSize>> digestBytes(std::string_view bytes);

// The SHA-512 digest of the text's bytes (without its terminator) as a new text
// of 128 characters from "0123456789ABCDEF", high half of each byte first.
// Nothing for an absent text or when memory runs out.
OwnedText digestText(const char *text);

// The same for an explicit run of bytes, which may hold zero bytes.
OwnedText digestText(std::string_view bytes);

} // namespace pellandra
