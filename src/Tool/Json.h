// The small JSON tokenizer behind the envelope reader, and key lookup in a flat
// object.
//
// The tokenizer does not validate JSON: it splits a text into at most 64 tokens
// and links each to its parent loosely, so that a flat object reads as the
// object followed by alternating keys and values. Which token lands at which
// index is what the lookup relies on, so its rules are kept exactly as they are
// (for instance, a value that is an object or an array shifts the pairing of
// every key after it).
#pragma once

#include "Tool/Text.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace pellandra {

enum class JsonType : std::int32_t {
    Undefined = 0,
    Object = 1,
    Array = 2,
    String = 3,
    Primitive = 4,
};

struct JsonToken {
    JsonType type = JsonType::Undefined;
    // Offset of the first character: after the opening quote of a string, the
    // opening bracket of an object or array.
    std::int32_t start = -1;
    // Offset just past the last character: the closing quote of a string, after
    // the closing bracket of an object or array; -1 while that is still open.
    std::int32_t end = -1;
    // Tokens directly inside: the keys of an object, the elements of an array,
    // the value after a key's colon.
    std::int32_t size = 0;
};

inline constexpr std::size_t jsonTokenCapacity = 64;
using JsonTokenTable = std::array<JsonToken, jsonTokenCapacity>;

struct JsonTokenizerState {
    std::uint32_t position = 0;
    std::uint32_t nextToken = 0;
    std::int32_t parent = -1;
};

// Negative results of tokenizeJson.
inline constexpr int jsonTableFull = -1;
inline constexpr int jsonInvalid = -2;
inline constexpr int jsonIncomplete = -3;

// Tokenizes the text up to `length` bytes or its first zero byte, whichever
// comes first, going on from `state`. Returns the number of tokens made, or
// jsonTableFull, jsonInvalid or jsonIncomplete; it stops at the first error. An
// absent text, or one longer than the token offsets can hold, is invalid.
int tokenizeJson(const char *text, std::size_t length, JsonTokenTable &tokens,
                 JsonTokenizerState &state);

// The value of the first key that equals `keyName` without regard to ASCII case,
// with each backslash-quote pair turned into a quote; nothing when the key is
// missing or the text does not tokenize. Tokens 1, 3, 5... are taken as the
// keys. An absent text is reported as parameter "inputJSONObj".
OwnedText getJsonValue(const char *text, const char *keyName);

// A copy with A to Z turned into a to z and every other byte unchanged. An
// absent text is reported as parameter "input".
OwnedText lowerCaseCopy(const char *text);

// A copy in which each backslash-quote pair (searched from the start, pairs
// never overlapping) is one quote. No other escape is decoded. Nothing for an
// absent text.
OwnedText unescapeQuotes(const char *text);

} // namespace pellandra
