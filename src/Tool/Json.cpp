/*
 * Splits JSON text into a flat table of tokens and, on top of that, looks up one value by its key.
 * Tokens hold offsets into the caller's text, not copies, so the table means nothing without that
 * text. A lookup folds the wanted key to lower case, tokenizes the text, walks the table and
 * returns a new text with the \" pairs of the value turned into plain quotes. Position, token
 * count and current parent live in a state that the caller owns, and a new text needs a fresh one.
 */
#include "Tool/Json.h"

#include "Tool/Characters.h"
#include "Tool/JsonEscape.h"
#include "Tool/Log.h"

#include <cstring>
#include <limits>
#include <string_view>

namespace pellandra {

namespace {

// Token offsets are std::int32_t, so a longer text could not be addressed. unescapeQuotes holds
// its result to the same limit.
constexpr std::size_t largestText =
    static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// One pass of the tokenizer over text[0, length).
class Tokenizer {
  public:
    Tokenizer(const char *text, std::uint32_t length, JsonTokenTable &tokens,
              JsonTokenizerState &state)
        : text_(text), length_(length), tokens_(tokens), state_(state) {}

    int run() {
        for (; state_.position < length_; ++state_.position) {
            const auto byte = static_cast<unsigned char>(text_[state_.position]);
            int result = 0;
            switch (byte) {
            case '{':
            case '[':
                result = open(byte == '{' ? JsonType::Object : JsonType::Array);
                break;
            case '}':
            case ']':
                result = close(byte == '}' ? JsonType::Object : JsonType::Array);
                break;
            case '"':
                result = string();
                break;
            case '\t':
            case '\r':
            case '\n':
            case ' ':
                break;
            // The token made last is the key, and as parent it counts the value that follows. In
            // {"a":1} the colon makes token 1 the parent, so the key ends with size 1, and so does
            // the object, which counted the key.
            case ':':
                state_.parent = static_cast<std::int32_t>(state_.nextToken) - 1;
                break;
            case ',':
                comma();
                break;
            default:
                result = primitive();
                break;
            }
            if (result < 0) {
                return result;
            }
        }
        // A container without an end means that the text stopped early: {"a":1 is incomplete,
        // while an empty text simply gives 0 tokens.
        if (latestOpen(state_.nextToken) != -1) {
            return jsonIncomplete;
        }
        return static_cast<int>(state_.nextToken);
    }

  private:
    // Takes the next free entry, or null when the table is full; the table is not grown. The reset
    // must leave `end` at -1, because open() sets only the start and latestOpen() reads -1 as
    // still open.
    JsonToken *allocate() {
        if (state_.nextToken >= tokens_.size()) {
            return nullptr;
        }
        JsonToken &token = tokens_[state_.nextToken++];
        token = JsonToken{};
        return &token;
    }

    void growParent() {
        if (state_.parent != -1) {
            ++tokens_[static_cast<std::size_t>(state_.parent)].size;
        }
    }

    // The newest token below `before` that has a start but no end yet (only
    // objects and arrays are ever in that state), or -1.
    std::int32_t latestOpen(std::uint32_t before) const {
        for (std::int32_t index = static_cast<std::int32_t>(before) - 1; index >= 0; --index) {
            const JsonToken &token = tokens_[static_cast<std::size_t>(index)];
            if (token.start != -1 && token.end == -1) {
                return index;
            }
        }
        return -1;
    }

    std::int32_t offset() const { return static_cast<std::int32_t>(state_.position); }

    int open(JsonType type) {
        JsonToken *token = allocate();
        if (token == nullptr) {
            return jsonTableFull;
        }
        // Counted before the parent changes, so that the container counts on the one around it and
        // not on itself.
        growParent();
        token->type = type;
        token->start = offset();
        state_.parent = static_cast<std::int32_t>(state_.nextToken) - 1;
        return 0;
    }

    int close(JsonType type) {
        // The innermost open container must be the one that closes, so [1} is invalid, as is a
        // bracket with nothing open.
        const std::int32_t index = latestOpen(state_.nextToken);
        if (index == -1 || tokens_[static_cast<std::size_t>(index)].type != type) {
            return jsonInvalid;
        }
        tokens_[static_cast<std::size_t>(index)].end = offset() + 1;
        // Looks only below the closed token, for the container around it; -1 at the top level.
        state_.parent = latestOpen(static_cast<std::uint32_t>(index));
        return 0;
    }

    // After a key's value the parent is still the key. The comma hands it back to the innermost
    // open container: in {"a":1,"b":2} it goes from token 1 to token 0, so that "b" counts on the
    // object. Inside an array the parent is already right.
    void comma() {
        if (state_.parent == -1) {
            return;
        }
        const JsonType parentType = tokens_[static_cast<std::size_t>(state_.parent)].type;
        if (parentType == JsonType::Object || parentType == JsonType::Array) {
            return;
        }
        for (std::int32_t index = static_cast<std::int32_t>(state_.nextToken) - 1; index >= 0;
             --index) {
            const JsonToken &token = tokens_[static_cast<std::size_t>(index)];
            if ((token.type == JsonType::Object || token.type == JsonType::Array) &&
                token.start != -1 && token.end == -1) {
                state_.parent = index;
                return;
            }
        }
    }

    // Makes the token only at the closing quote, so an unfinished string leaves none behind. The
    // span leaves out both quotes: for "ab" at offset 0 it runs from 1 to 3. On success the
    // position rests on the closing quote, which the main loop then steps over.
    int string() {
        const std::uint32_t opening = state_.position;
        for (++state_.position; state_.position < length_; ++state_.position) {
            const auto byte = static_cast<unsigned char>(text_[state_.position]);
            if (byte == '"') {
                JsonToken *token = allocate();
                if (token == nullptr) {
                    return jsonTableFull;
                }
                token->type = JsonType::String;
                token->start = static_cast<std::int32_t>(opening) + 1;
                token->end = offset();
                growParent();
                return 0;
            }
            if (byte == '\\') {
                // The escape is skipped as a whole, so an escaped quote does not end the string.
                // With the backslash of \" at offset 2, the position moves to 3 here and the loop
                // goes on at 4. An escape that the text's end cuts off counts as incomplete, not
                // invalid.
                const JsonEscape escape =
                    jsonEscapeAt(std::string_view(text_, length_), state_.position);
                if (escape.kind == JsonEscape::Kind::Unknown) {
                    return jsonInvalid;
                }
                if (escape.kind == JsonEscape::Kind::CutShort) {
                    break;
                }
                state_.position += static_cast<std::uint32_t>(escape.length) - 1;
            }
        }
        return jsonIncomplete;
    }

    // Takes a number, true, false or null as a run of printable ASCII without checking its
    // spelling. The end of the text ends it too, so a bare 12 is one token. At least one byte is
    // consumed before success, so stepping back at the end cannot go below zero.
    int primitive() {
        const std::uint32_t first = state_.position;
        for (; state_.position < length_; ++state_.position) {
            const auto byte = static_cast<unsigned char>(text_[state_.position]);
            if (byte == '\t' || byte == '\r' || byte == '\n' || byte == ' ' || byte == ',' ||
                byte == ':' || byte == ']' || byte == '}') {
                break;
            }
            if (byte < 32 || byte >= 127) {
                return jsonInvalid;
            }
        }
        JsonToken *token = allocate();
        if (token == nullptr) {
            return jsonTableFull;
        }
        token->type = JsonType::Primitive;
        token->start = static_cast<std::int32_t>(first);
        token->end = offset();
        // The delimiter is looked at again by the main loop.
        --state_.position;
        growParent();
        return 0;
    }

    const char *text_;
    std::uint32_t length_;
    // Both are the caller's own objects, so the tokens and the progress outlast the tokenizer.
    JsonTokenTable &tokens_;
    JsonTokenizerState &state_;
};

std::string_view tokenText(const char *text, const JsonToken &token) {
    // A token without a valid span reads as empty text instead of reaching outside the buffer.
    if (token.start < 0 || token.end < token.start) {
        return {text, 0};
    }
    return {text + token.start, static_cast<std::size_t>(token.end - token.start)};
}

// Whether the candidate, turned to lower case, equals the (lower-case) key.
bool matchesLowerCaseKey(std::string_view candidate, std::string_view lowerKey) {
    if (candidate.size() != lowerKey.size()) {
        return false;
    }
    for (std::size_t index = 0; index < candidate.size(); ++index) {
        if (toLowerAscii(candidate[index]) != lowerKey[index]) {
            return false;
        }
    }
    return true;
}

} // namespace

int tokenizeJson(const char *text, std::size_t length, JsonTokenTable &tokens,
                 JsonTokenizerState &state) {
    if (text == nullptr) {
        return jsonInvalid;
    }
    // A zero byte ends the text even when `length` goes further.
    const std::size_t effectiveLength = strnlen(text, length);
    if (effectiveLength > largestText) {
        return jsonInvalid;
    }
    return Tokenizer(text, static_cast<std::uint32_t>(effectiveLength), tokens, state).run();
}

OwnedText getJsonValue(const char *text, const char *keyName) {
    if (text == nullptr) {
        reportNullParameter("inputJSONObj");
        return nullptr;
    }
    JsonTokenTable tokens;
    JsonTokenizerState state;
    OwnedText lowerKey = lowerCaseCopy(keyName);
    if (!lowerKey) {
        reportAllocationFailure();
        return nullptr;
    }
    const int count = tokenizeJson(text, std::strlen(text), tokens, state);
    // Catches the negative error codes together with texts too short to hold a key and a value.
    if (count < 2) {
        return nullptr;
    }
    const std::string_view wanted(lowerKey.get());
    // Token 0 is the outer container, so in a flat object the keys stand at odd indexes, each with
    // its value next: {"a":1,"b":2} has keys at 1 and 3, values at 2 and 4. The first match wins
    // when a key is repeated.
    for (int index = 1; index < count; index += 2) {
        const std::string_view candidate = tokenText(text, tokens[static_cast<std::size_t>(index)]);
        // An empty key never matches, not even an empty key name.
        if (candidate.empty() || !matchesLowerCaseKey(candidate, wanted)) {
            continue;
        }
        // A key can be the last token, as in {"a"}, where count is 2 and no value follows index 1.
        if (index + 1 >= count) {
            return nullptr;
        }
        OwnedText value =
            duplicateText(tokenText(text, tokens[static_cast<std::size_t>(index + 1)]));
        if (!value) {
            return nullptr;
        }
        // A string comes back without its outer quotes, an object or array as its source text with
        // the brackets.
        return unescapeQuotes(value.get());
    }
    return nullptr;
}

OwnedText lowerCaseCopy(const char *text) {
    if (text == nullptr) {
        reportNullParameter("input");
        return nullptr;
    }
    OwnedText copy = duplicateText(text);
    if (!copy) {
        return nullptr;
    }
    for (char *cursor = copy.get(); *cursor != '\0'; ++cursor) {
        *cursor = toLowerAscii(*cursor);
    }
    return copy;
}

// Turns each \" into a plain quote and copies other escapes as they stand, so \n stays two bytes.
OwnedText unescapeQuotes(const char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    const std::string_view source(text);
    std::size_t pairs = 0;
    for (std::size_t at = source.find("\\\""); at != std::string_view::npos;
         at = source.find("\\\"", at + 2)) {
        ++pairs;
    }
    // Each pair shrinks by one byte, and one is added for the terminator: say \"hi\" has 10 bytes
    // and 2 pairs, so 9 are needed.
    const std::size_t size = source.size() - pairs + 1;
    if (size > largestText) {
        return nullptr;
    }
    OwnedText result = safeAlloc(static_cast<std::uint32_t>(size));
    if (!result) {
        return nullptr;
    }
    char *out = result.get();
    // Must find the same pairs as the count above, or the buffer size would not fit. It writes no
    // terminator and counts on safeAlloc for a zero in the last byte.
    for (std::size_t index = 0; index < source.size(); ++index) {
        if (source[index] == '\\' && index + 1 < source.size() && source[index + 1] == '"') {
            *out++ = '"';
            ++index;
        } else {
            *out++ = source[index];
        }
    }
    return result;
}

} // namespace pellandra
