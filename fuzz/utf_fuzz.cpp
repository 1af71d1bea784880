// The UTF-8 and UTF-16 conversions over arbitrary input: they never fail,
// valid UTF-8 comes back byte for byte, what comes out of UTF-16 is always
// valid UTF-8, and the library tells valid UTF-8 as the standard does.
#include "FuzzSupport.h"
#include "Tool/Text.h"
#include "platform/platform.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace pellandra;

namespace {

// Well-formed UTF-8 as the Unicode standard defines it (table 3-7): no
// overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
    std::size_t index = 0;
    while (index < text.size()) {
        const auto lead = static_cast<unsigned char>(text[index]);
        std::size_t length;
        // The range allowed for the second byte. Any continuation byte is the default, and the
        // leads 0xE0, 0xED, 0xF0 and 0xF4 narrow it.
        unsigned char low = 0x80, high = 0xBF;
        if (lead <= 0x7F) {
            ++index;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            // Starting at 0xC2 leaves out 0xC0 and 0xC1, which could only spell values up to
            // U+007F in two bytes.
            length = 2;
        } else if (lead == 0xE0) {
            // E0 A0 80 is U+0800, the first value that needs three bytes; a lower second byte
            // would be overlong.
            length = 3, low = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            length = 3;
        } else if (lead == 0xED) {
            // ED 9F BF is U+D7FF; a second byte of 0xA0 or more would spell a surrogate.
            length = 3, high = 0x9F;
        } else if (lead == 0xF0) {
            // F0 90 80 80 is U+10000, the first value that needs four bytes.
            length = 4, low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            length = 4;
        } else if (lead == 0xF4) {
            // F4 8F BF BF is U+10FFFF, the last code point.
            length = 4, high = 0x8F;
        } else {
            // Reached by a continuation byte without a lead, by 0xC0 and 0xC1, and by 0xF5 to
            // 0xFF.
            return false;
        }
        // A sequence cut off by the end of the text is invalid; this must be known before the
        // bytes after the lead are read.
        if (index + length > text.size()) {
            return false;
        }
        const auto second = static_cast<unsigned char>(text[index + 1]);
        if (second < low || second > high) {
            return false;
        }
        for (std::size_t next = 2; next < length; ++next) {
            if ((static_cast<unsigned char>(text[index + next]) & 0xC0) != 0x80) {
                return false;
            }
        }
        index += length;
    }
    return true;
}

bool isSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDFFF;
}

// The UTF-16 text with every unpaired surrogate replaced by U+FFFD.
std::u16string withPairedSurrogatesOnly(std::u16string_view text) {
    std::u16string out;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char16_t unit = text[index];
        if (unit >= 0xD800 && unit <= 0xDBFF && index + 1 < text.size() &&
            text[index + 1] >= 0xDC00 && text[index + 1] <= 0xDFFF) {
            out.push_back(unit);
            // Steps over the low half as well; otherwise the next round would take it for an
            // unpaired one and replace it.
            out.push_back(text[++index]);
        } else {
            // A surrogate that gets here has no partner: D800 D800 DC00 becomes FFFD D800 DC00.
            out.push_back(isSurrogate(unit) ? char16_t{0xFFFD} : unit);
        }
    }
    return out;
}

void checkFromUtf8(std::string_view bytes) {
    const std::u16string wide = platform::utf8ToUtf16(bytes);
    // Sequences of one to three bytes give one unit and those of four bytes give two.
    require(wide.size() <= bytes.size(), "never more units than bytes");
    // The helper changes nothing but unpaired surrogates, so equality means that there are none.
    require(withPairedSurrogatesOnly(wide) == wide, "UTF-16 from UTF-8 is well formed");
    const std::string back = platform::utf16ToUtf8(wide);
    require(isValidUtf8(back), "UTF-8 from UTF-16 is valid");
    require(platform::isValidUtf8(bytes) == isValidUtf8(bytes),
            "the library's rule of valid UTF-8 is the standard's");
    if (isValidUtf8(bytes)) {
        require(back == bytes, "valid UTF-8 round-trips exactly");
    } else {
        require(wide.find(u'\uFFFD') != std::u16string::npos,
                "invalid UTF-8 gives a replacement character");
        // The repaired text need not equal the input, but converting it again must give the same
        // units.
        require(platform::utf8ToUtf16(back) == wide, "the repaired text is stable");
    }
}

void checkFromUtf16(std::string_view bytes) {
    // An odd last byte is dropped: five bytes make two units.
    std::u16string wide(bytes.size() / 2, u'\0');
    for (std::size_t index = 0; index < wide.size(); ++index) {
        // The low byte comes first, so 3D D8 gives 0xD83D. The casts keep bytes of 0x80 and above
        // from being sign-extended into the other half.
        wide[index] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * index]) |
                                            static_cast<unsigned char>(bytes[2 * index + 1]) << 8);
    }
    const std::string narrow = platform::utf16ToUtf8(wide);
    require(isValidUtf8(narrow), "UTF-8 from any UTF-16 is valid");
    // A single unit, or the U+FFFD put in for an unpaired surrogate, takes at most three bytes; a
    // surrogate pair takes four for its two units.
    require(narrow.size() <= 3 * wide.size(), "at most three bytes a unit");
    require(platform::utf8ToUtf16(narrow) == withPairedSurrogatesOnly(wide),
            "UTF-16 round-trips with unpaired surrogates replaced");
}

// The library's own text operations over the same conversions: a text up to
// its first zero byte, and nothing only for an absent or empty text.
void checkTextOperations(const std::string &terminated) {
    const std::optional<WideText> wide = utf8ToWide(terminated.c_str());
    require(wide.has_value(), "a present text always converts");
    require(*wide == platform::utf8ToUtf16(std::string_view(terminated.c_str())),
            "the text ends at its first zero byte");
    const OwnedText narrow = wideToUtf8(&*wide);
    // The result is null for an empty text, for instance when the input is empty or begins with a
    // zero byte, so it is tested before use.
    require((narrow == nullptr) == wide->empty(), "only an empty wide text gives nothing");
    if (narrow) {
        require(isValidUtf8(narrow.get()), "the narrow copy is valid UTF-8");
    }
}

} // namespace

// The same bytes are read as UTF-8 with their zero bytes, as UTF-16 units, and as a text that ends
// at the first zero byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    checkFromUtf8(bytes);
    checkFromUtf16(bytes);
    checkTextOperations(bytes);
    return 0;
}
