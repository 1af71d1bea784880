// UTF-8 and UTF-16 conversions, and the one rule of what is valid UTF-8.
// Invalid input never fails a conversion: each maximal invalid subsequence
// becomes one U+FFFD, as the Unicode standard recommends and as the Windows
// converters do without flags.
#include "platform/platform.h"

namespace pellandra::platform {

namespace {

constexpr char16_t replacementCharacter = 0xFFFD;

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

void appendUtf16(std::u16string &out, char32_t codePoint) {
    if (codePoint < 0x10000) {
        out.push_back(static_cast<char16_t>(codePoint));
    } else {
        codePoint -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    }
}

void appendUtf8(std::string &out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

bool isSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDFFF;
}

// Whether a high surrogate at `index` has its low one after it.
bool startsSurrogatePair(std::u16string_view utf16, std::size_t index) {
    return utf16[index] >= 0xD800 && utf16[index] <= 0xDBFF && index + 1 < utf16.size() &&
           utf16[index + 1] >= 0xDC00 && utf16[index + 1] <= 0xDFFF;
}

// One sequence of UTF-8 as the decoder reads it.
struct Utf8Sequence {
    char32_t codePoint = 0; // the code point, when the sequence is valid
    std::size_t length = 0; // its bytes; for an invalid one, its maximal invalid part
    bool valid = false;
};

// Reads the sequence that starts at `index`, which must lie inside the text.
// The ranges of the second byte exclude overlong forms, surrogates and code
// points above U+10FFFF.
Utf8Sequence readUtf8Sequence(std::string_view utf8, std::size_t index) {
    const auto lead = static_cast<unsigned char>(utf8[index]);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    int length = 0;
    char32_t codePoint = 0;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        if (lead == 0xE0) {
            secondLow = 0xA0;
        } else if (lead == 0xED) {
            secondHigh = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        if (lead == 0xF0) {
            secondLow = 0x90;
        } else if (lead == 0xF4) {
            secondHigh = 0x8F;
        }
    } else {
        return {0, 1, false};
    }
    std::size_t consumed = 1;
    for (int position = 1; position < length; ++position) {
        if (index + consumed >= utf8.size()) {
            return {0, consumed, false};
        }
        const auto next = static_cast<unsigned char>(utf8[index + consumed]);
        const bool valid =
            position == 1 ? (next >= secondLow && next <= secondHigh) : isContinuation(next);
        if (!valid) {
            return {0, consumed, false};
        }
        codePoint = (codePoint << 6) | (next & 0x3F);
        ++consumed;
    }
    return {codePoint, consumed, true};
}

} // namespace

std::u16string utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (std::size_t index = 0; index < utf8.size();) {
        const Utf8Sequence sequence = readUtf8Sequence(utf8, index);
        if (sequence.valid) {
            appendUtf16(out, sequence.codePoint);
        } else {
            out.push_back(replacementCharacter);
        }
        index += sequence.length;
    }
    return out;
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t index = 0; index < text.size();) {
        const Utf8Sequence sequence = readUtf8Sequence(text, index);
        if (!sequence.valid) {
            return false;
        }
        index += sequence.length;
    }
    return true;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t index = 0; index < utf16.size(); ++index) {
        const char16_t unit = utf16[index];
        if (startsSurrogatePair(utf16, index)) {
            const char32_t codePoint = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                       (static_cast<char32_t>(utf16[index + 1]) - 0xDC00);
            appendUtf8(out, codePoint);
            ++index;
        } else if (isSurrogate(unit)) {
            appendUtf8(out, replacementCharacter);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

std::optional<std::size_t> firstUnpairedSurrogate(std::u16string_view utf16) {
    for (std::size_t index = 0; index < utf16.size(); ++index) {
        const char16_t unit = utf16[index];
        if (startsSurrogatePair(utf16, index)) {
            ++index;
        } else if (isSurrogate(unit)) {
            return index;
        }
    }
    return std::nullopt;
}

bool containsPathSeparator(std::string_view path) {
    return path.find_first_of("/\\") != std::string_view::npos;
}

} // namespace pellandra::platform
