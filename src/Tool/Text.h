// Owned texts and the shared text operations every unit uses.
//
// Narrow texts are NUL-terminated UTF-8 in blocks from the C heap, owned by an
// OwnedText; wide texts are UTF-16 strings. An operation that yields "nothing"
// returns an empty OwnedText or std::nullopt.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pellandra {

struct FreeDeleter {
    void operator()(void *block) const noexcept { std::free(block); }
};

// A zero-filled block or NUL-terminated text from the C heap; null for nothing.
using OwnedText = std::unique_ptr<char, FreeDeleter>;

// A UTF-16 text.
using WideText = std::u16string;

// The size limit of the buffers that texts are formatted into.
inline constexpr std::size_t textBufferSize = 512;

// A zero-filled block of `size` bytes. Nothing, without a report, for 0 or for a
// size above 2147483647; nothing with an allocation report when memory runs out.
OwnedText safeAlloc(std::uint32_t size);

// A new copy of the text with its terminator. Nothing without a report for an
// absent text; two allocation reports when memory runs out.
OwnedText duplicateText(const char *text);

// A new copy of a narrow text of the given bytes (a terminator is added).
OwnedText duplicateText(std::string_view text);

// A new copy of a wide text. An absent text is reported as parameter "input".
std::optional<WideText> duplicateWideText(const WideText *text);

// The UTF-8 text converted to UTF-16; nothing for an absent text. An empty
// text gives an empty wide text.
std::optional<WideText> utf8ToWide(const char *text);

// The wide text converted to UTF-8; nothing for an absent or empty text.
OwnedText wideToUtf8(const WideText *text);

// A new 17-byte block holding the text right-aligned in 16 columns, padded with
// blanks on the left. An absent text is reported as parameter "MainText"; a
// text of more than 16 characters keeps its last 16.
OwnedText rightAlignText(const char *text);

// Copies `text` into a fixed buffer with its terminator, cut at the buffer's end.
void copyBounded(char *buffer, std::size_t size, std::string_view text);

} // namespace pellandra
