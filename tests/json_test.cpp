// The envelope tokenizer and the key lookup built on it.
#include "Tool/Json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pellandra {
namespace {

// Gives tokenizeJson's own result: the number of tokens, or one of the json error codes. The state
// is local, so each call starts afresh and no row of a table depends on the one before it.
int tokenize(const std::string &text, JsonTokenTable &tokens) {
    JsonTokenizerState state;
    return tokenizeJson(text.data(), text.size(), tokens, state);
}

// For the tests that look only at the result; the filled table is dropped on return.
int tokenize(const std::string &text) {
    JsonTokenTable tokens;
    return tokenize(text, tokens);
}

// An object of `pairs` string keys and values: 1 + 2 x pairs tokens.
std::string objectOfPairs(int pairs) {
    // Two pairs give {"k0":"v", "k1":"v"}, which is 5 tokens. 31 pairs give 63 and 32 give 65, so
    // no object from here has exactly 64.
    std::string text = "{";
    for (int index = 0; index < pairs; ++index) {
        // The separator goes before every pair but the first, so no comma trails. The std::string
        // around the first literal makes the plus signs join text, as two plain literals cannot be
        // added.
        text += (index > 0 ? ", " : "") + std::string("\"k") + std::to_string(index) + "\":\"v\"";
    }
    return text + "}";
}

// Shared by both tables: the tokenizer expects 1 + 2 x 6 = 13 tokens from it, and the lookup reads
// a field in the middle and the last one. A field added here changes that 13.
const std::string builtEnvelope =
    R"({"From":"host", "To":"demo", "Instruction":"PellandraInstruction_Sleep", )"
    R"("Message":"hi", "TimeValue":"797ba97", "HashValue":"ABC"})";

// `expected` holds either a token count or an error code, as tokenizeJson returns both through one
// int.
struct TokenizeCase {
    const char *name;
    std::string text;
    int expected;
};

TEST(TokenizeJson, ResultsTable) {
    // The row that fills the table adds a loose string after an object of 31 pairs: 63 + 1 = 64
    // tokens, which also shows that a second value at the top level is accepted. Text that merely
    // ends too early is incomplete, while a bracket of the wrong kind is invalid at once, even
    // when the text is cut short as well.
    const std::vector<TokenizeCase> cases = {
        {"a built envelope: the object and six pairs", builtEnvelope, 13},
        {"empty text", "", 0},
        {"white space only", " \t\r\n", 0},
        {"64 tokens fill the table", objectOfPairs(31) + " \"k\"", 64},
        {"a 65th token does not fit", objectOfPairs(32), jsonTableFull},
        {"unterminated string", R"({"From":"abc)", jsonIncomplete},
        {"unclosed object", R"({"From":"abc")", jsonIncomplete},
        {"unclosed array inside", R"({"From":["abc"})", jsonInvalid},
        {"a brace closing an array", R"(["a"})", jsonInvalid},
        {"a closing brace with nothing open", R"("a"})", jsonInvalid},
        {"a byte of 128 or more in a primitive", "{\"a\":b\xC3\xA9}", jsonInvalid},
        {"the byte 127 in a primitive", "{\"a\":b\x7F}", jsonInvalid},
        {"a control byte in a primitive", "{\"a\":b\x01}", jsonInvalid},
        {"bytes of 128 or more inside a string", "{\"a\":\"\xC3\xA9\x01\"}", 3},
        {"every simple escape", R"({"a":"\" \/ \\ \b \f \n \r \t"})", 3},
        {"a unicode escape of either case", R"({"a":"\u00e9\u00C9"})", 3},
        {"an unknown escape", R"({"a":"\x"})", jsonInvalid},
        {"a unicode escape with a non-hex digit", R"({"a":"\u12G4"})", jsonInvalid},
        {"text ending inside an escape", R"({"a":"x\)", jsonIncomplete},
        {"text ending inside a unicode escape", R"({"a":"\u12)", jsonIncomplete},
        {"unquoted values", R"({"a":true, "b":null, "c":12})", 7},
        {"a nested object", R"({"a":{"b":[1, 2]}, "c":"d"})", 9},
    };
    for (const TokenizeCase &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(tokenize(testCase.text), testCase.expected);
    }
}

TEST(TokenizeJson, StopsAtAZeroByteOrTheLength) {
    // The explicit length 12 keeps the zero byte and the 4 bytes after it; without it the string
    // would end after 7 bytes. Reading on past the zero would meet an unclosed object and not give
    // 3.
    const std::string text("{\"a\":1}\0{\"b\"", 12);
    JsonTokenTable tokens;
    JsonTokenizerState state;
    EXPECT_EQ(tokenizeJson(text.data(), text.size(), tokens, state), 3);
    JsonTokenizerState fresh;
    // The first 3 bytes end inside the key's string, so the closing quote that follows in memory
    // must not be read.
    EXPECT_EQ(tokenizeJson(text.data(), 3, tokens, fresh), jsonIncomplete);
    JsonTokenizerState absent;
    // The length is not 0 here, so a null text is told apart from an empty one, which gives 0
    // tokens.
    EXPECT_EQ(tokenizeJson(nullptr, 10, tokens, absent), jsonInvalid);
}

TEST(TokenizeJson, TokensCarryTypeOffsetsAndSize) {
    //                       0123456789012
    const std::string text = R"({"a":[1,"b"]})";
    JsonTokenTable tokens;
    // The loop below reads five entries, so a different count has to end the test here.
    ASSERT_EQ(tokenize(text, tokens), 5);
    struct Expected {
        JsonType type;
        std::int32_t start, end, size;
    };
    // `end` is one past the last byte, and a string's offsets leave out its quotes: "a" with
    // quotes fills bytes 1 to 3, but its token is 2 to 3. `size` counts direct children: one key
    // for the object, one value for the key, two elements for the array.
    const Expected expected[] = {
        {JsonType::Object, 0, 13, 1},   {JsonType::String, 2, 3, 1},  {JsonType::Array, 5, 12, 2},
        {JsonType::Primitive, 6, 7, 0}, {JsonType::String, 9, 10, 0},
    };
    for (int index = 0; index < 5; ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(tokens[index].type, expected[index].type);
        EXPECT_EQ(tokens[index].start, expected[index].start);
        EXPECT_EQ(tokens[index].end, expected[index].end);
        EXPECT_EQ(tokens[index].size, expected[index].size);
    }
}

// An empty `expected` means that no value is found, which differs from a value that is the empty
// string.
struct LookupCase {
    const char *name;
    std::string text;
    const char *key;
    std::optional<std::string> expected;
};

TEST(GetJsonValue, LookupTable) {
    const std::optional<std::string> absent;
    // In {"a":["x"], "From":"f"} the tokens after the object are a, the array, x, From and f.
    // Taken two by two they pair a with the array and x with From, and leave f without a value.
    // Text that fails to tokenize yields nothing, even for a key that stands before the fault: k0
    // is absent once there are 65 tokens.
    const std::vector<LookupCase> cases = {
        {"a field of a built envelope", builtEnvelope, "Instruction", "PellandraInstruction_Sleep"},
        {"the last field of a built envelope", builtEnvelope, "HashValue", "ABC"},
        {"lower-case key in the text", R"({"from":"a"})", "From", "a"},
        {"upper-case key in the text", R"({"FROM":"a"})", "From", "a"},
        {"lower-case key name", R"({"From":"a"})", "from", "a"},
        {"the first occurrence wins", R"({"From":"a", "from":"b"})", "From", "a"},
        {"an empty value is present", R"({"From":""})", "From", ""},
        {"a missing key", R"({"To":"x"})", "From", absent},
        {"a value is not a key", R"({"To":"From", "x":"y"})", "From", absent},
        {"an unquoted hexadecimal value", R"({"TimeValue":797ba97})", "TimeValue", "797ba97"},
        {"true", R"({"a":true})", "a", "true"},
        {"null", R"({"a":null})", "a", "null"},
        {"a number", R"({"a":12})", "a", "12"},
        {"an object value is its whole text", R"({"a":{"x":1}, "b":"c"})", "a", R"({"x":1})"},
        {"an array value is its whole text", R"({"a":[1, 2]})", "a", "[1, 2]"},
        // The tokens inside a nested value shift the pairing of later keys.
        {"a key after an odd nested value is missed", R"({"a":["x"], "From":"f"})", "From", absent},
        {"a nested element is taken for a key", R"({"a":["x"], "From":"f"})", "x", "From"},
        {"a key with no value after it", R"({"a":["x"], "From":"f"})", "f", absent},
        {"more than 64 tokens", objectOfPairs(32), "k0", absent},
        {"an unterminated string", R"({"From":"a", "To":"b)", "From", absent},
        {"mismatched brackets", R"({"From":"a"])", "From", absent},
        {"a byte of 128 or more in a primitive", "{\"From\":\"a\", \"To\":\xC3\xA9}", "From",
         absent},
        {"backslash-quote pairs become quotes", R"({"a":"say \"hi\""})", "a", "say \"hi\""},
        {"other escapes stay as written", R"({"a":"x\n\u0041\\y"})", "a", R"(x\n\u0041\\y)"},
        {"an empty key never matches", R"({"":"v"})", "", absent},
    };
    for (const LookupCase &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const OwnedText value = getJsonValue(testCase.text.c_str(), testCase.key);
        // A null result becomes an empty optional before any text is read from it, so an absent
        // key and an empty value compare as different.
        EXPECT_EQ(value ? std::optional<std::string>(value.get()) : std::nullopt,
                  testCase.expected);
    }
    EXPECT_FALSE(getJsonValue(nullptr, "From"));
}

struct RewriteCase {
    const char *input;
    const char *expected;
};

// The row a\\"b shows that the output is not scanned again: the second backslash and the quote
// become a quote, and the first backslash then stands before it untouched.
TEST(UnescapeQuotes, ReplacesEachPairOnce) {
    const std::vector<RewriteCase> cases = {
        {"", ""},
        {"plain", "plain"},
        {R"(\"\")", R"("")"},
        {R"(a\\"b)", R"(a\"b)"},
        {R"(\)", R"(\)"},
        {R"(x\n\u0041)", R"(x\n\u0041)"},
        {R"(end\")", R"(end")"},
    };
    for (const RewriteCase &testCase : cases) {
        SCOPED_TRACE(testCase.input);
        const OwnedText result = unescapeQuotes(testCase.input);
        // Holds for the empty input too: it gives an empty text, and only a null input gives null.
        ASSERT_TRUE(result);
        EXPECT_STREQ(result.get(), testCase.expected);
    }
    EXPECT_FALSE(unescapeQuotes(nullptr));
}

TEST(LowerCaseCopy, ChangesOnlyAsciiCapitals) {
    // The signs @ and [ are the ASCII neighbours of A and Z, so a range one too wide on either
    // side would change them. The bytes C3 89 are a capital letter in UTF-8 and must stay as they
    // are.
    const OwnedText lower = lowerCaseCopy("AZaz09 [@\xC3\x89]");
    ASSERT_TRUE(lower);
    EXPECT_STREQ(lower.get(), "azaz09 [@\xC3\x89]");
    EXPECT_FALSE(lowerCaseCopy(nullptr));
}

} // namespace
} // namespace pellandra
