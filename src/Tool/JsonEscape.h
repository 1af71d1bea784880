// Which escapes a JSON string may hold, as the library's reader takes them:
// the one rule for the reader and for the command that checks a text before
// it goes into an envelope.
#pragma once

#include <cstddef>
#include <string_view>

namespace pellandra {

struct JsonEscape {
    enum class Kind {
        Known,    // \" \\ \/ \b \f \n \r \t, or \u and four hexadecimal digits
        Unknown,  // anything else after the backslash: the reader refuses the text
        CutShort, // the text ends before the escape does
    } kind = Kind::Unknown;
    std::size_t length = 0; // of a known escape, the backslash included
};

// The escape that begins with the backslash at `at`.
JsonEscape jsonEscapeAt(std::string_view text, std::size_t at);

} // namespace pellandra
