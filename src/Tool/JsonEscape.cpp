/*
 * Classifies one backslash escape by the characters after the backslash, and gives its length when
 * it is known, so that a caller can step past it.
 */
#include "Tool/JsonEscape.h"

namespace pellandra {
namespace {

bool isHexDigit(char character) {
    return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f') ||
           (character >= 'A' && character <= 'F');
}

} // namespace

JsonEscape jsonEscapeAt(std::string_view text, std::size_t at) {
    if (at + 1 >= text.size()) {
        return {JsonEscape::Kind::CutShort, 0};
    }
    switch (text[at + 1]) {
    case '"':
    case '/':
    case '\\':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
        return {JsonEscape::Kind::Known, 2};
    case 'u':
        for (std::size_t digit = at + 2; digit < at + 6; ++digit) {
            if (digit >= text.size()) {
                return {JsonEscape::Kind::CutShort, 0};
            }
            if (!isHexDigit(text[digit])) {
                return {JsonEscape::Kind::Unknown, 0};
            }
        }
        return {JsonEscape::Kind::Known, 6};
    default:
        return {JsonEscape::Kind::Unknown, 0};
    }
}

} // namespace pellandra
