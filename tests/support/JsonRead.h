// JSON as the command prints it with --json, read back as a person's script
// would: a strict reader of one value, and the printed object of a run.
#pragma once

#include "support/ToolRun.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pellandra::test {

struct Json;
using JsonObject = std::map<std::string, Json>;
using JsonArray = std::vector<Json>;
struct Json {
    // Null is the first alternative, so a default-made Json is null; operator[] and parsed() rely
    // on this for their fallback values. Every number is held as a double, so whole numbers beyond
    // 2^53 may lose digits.
    std::variant<std::nullptr_t, bool, double, std::string, JsonArray, JsonObject> value;

    bool isNull() const { return std::holds_alternative<std::nullptr_t>(value); }
    // A failed lookup is recorded as a test failure and answered with a shared null, so a chain of
    // lookups runs on instead of stopping the test program. The reference otherwise points into
    // this object and lives no longer than it does.
    const Json &operator[](const std::string &key) const {
        static const Json missing;
        const auto *object = std::get_if<JsonObject>(&value);
        EXPECT_TRUE(object != nullptr) << "not an object, looking for " << key;
        if (object == nullptr || object->count(key) == 0) {
            ADD_FAILURE() << "no key " << key;
            return missing;
        }
        return object->at(key);
    }
    const JsonArray &array() const {
        static const JsonArray none;
        const auto *items = std::get_if<JsonArray>(&value);
        EXPECT_TRUE(items != nullptr) << "not an array";
        return items ? *items : none;
    }
    std::string text() const {
        const auto *text = std::get_if<std::string>(&value);
        EXPECT_TRUE(text != nullptr) << "not a text";
        return text ? *text : std::string();
    }
    bool flag() const {
        const auto *flag = std::get_if<bool>(&value);
        EXPECT_TRUE(flag != nullptr) << "not a boolean";
        // A value of another type also reads as false; the recorded failure is what tells the two
        // apart.
        return flag && *flag;
    }
    double number() const {
        const auto *number = std::get_if<double>(&value);
        EXPECT_TRUE(number != nullptr) << "not a number";
        // The -1 could also be a real value, so only the recorded failure marks the wrong type.
        return number ? *number : -1;
    }
};

// A strict reader of one JSON value: anything else fails the test.
class JsonReader {
  public:
    explicit JsonReader(const std::string &text) : text_(text) {}

    // Succeeds only if nothing but white space follows the value: for "1 2" the reader stops at
    // index 2 of 3 and returns nothing. The position is not reset, so a reader serves for one
    // call.
    std::optional<Json> document() {
        std::optional<Json> value = read();
        skipSpace();
        if (!value || at_ != text_.size()) {
            return std::nullopt;
        }
        return value;
    }

  private:
    void skipSpace() {
        while (at_ < text_.size() && std::string(" \t\r\n").find(text_[at_]) != std::string::npos) {
            ++at_;
        }
    }
    // Moves the position only on a full match, so a failed attempt leaves it in place for the next
    // alternative. At the end of the text the comparison sees an empty piece and fails.
    bool take(const std::string &word) {
        if (text_.compare(at_, word.size(), word) != 0) {
            return false;
        }
        at_ += word.size();
        return true;
    }
    std::optional<std::string> readString() {
        if (!take("\"")) {
            return std::nullopt;
        }
        std::string text;
        while (at_ < text_.size() && text_[at_] != '"') {
            char byte = text_[at_++];
            // Control characters must be written as escapes. The cast matters where char is
            // signed: without it the bytes of UTF-8 text from 0x80 up would be negative and
            // refused as well.
            if (static_cast<unsigned char>(byte) < 0x20) {
                return std::nullopt;
            }
            if (byte == '\\') {
                if (at_ >= text_.size()) {
                    return std::nullopt;
                }
                const char escape = text_[at_++];
                const std::map<char, char> simple = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},
                                                     {'n', '\n'}, {'r', '\r'},  {'t', '\t'},
                                                     {'b', '\b'}, {'f', '\f'}};
                if (escape == 'u' && at_ + 4 <= text_.size()) {
                    byte = static_cast<char>(std::stoi(text_.substr(at_, 4), nullptr, 16));
                    at_ += 4;
                } else if (simple.count(escape) != 0) {
                    byte = simple.at(escape);
                } else {
                    return std::nullopt;
                }
            }
            text += byte;
        }
        if (!take("\"")) {
            return std::nullopt;
        }
        return text;
    }
    // The word or character at the position picks the branch, and arrays and objects call back
    // into this method for what they hold. An empty result at any depth is handed straight up, so
    // one bad element refuses the whole document.
    std::optional<Json> read() {
        skipSpace();
        if (take("null")) {
            return Json{nullptr};
        }
        if (take("true")) {
            return Json{true};
        }
        if (take("false")) {
            return Json{false};
        }
        if (at_ < text_.size() && text_[at_] == '"') {
            std::optional<std::string> text = readString();
            return text ? std::optional<Json>(Json{*text}) : std::nullopt;
        }
        if (take("[")) {
            JsonArray items;
            skipSpace();
            // The empty array is settled here because the loop below demands an item on each
            // round. That also refuses "[1,]": after the comma, read() finds "]", which begins no
            // value.
            if (take("]")) {
                return Json{items};
            }
            do {
                std::optional<Json> item = read();
                if (!item) {
                    return std::nullopt;
                }
                items.push_back(*item);
                skipSpace();
            } while (take(","));
            return take("]") ? std::optional<Json>(Json{items}) : std::nullopt;
        }
        if (take("{")) {
            JsonObject members;
            skipSpace();
            if (take("}")) {
                return Json{members};
            }
            do {
                skipSpace();
                std::optional<std::string> key = readString();
                skipSpace();
                // A repeated key is refused instead of replacing the earlier member, so
                // {"a":1,"a":2} gives nothing.
                if (!key || !take(":") || members.count(*key) != 0) {
                    return std::nullopt;
                }
                std::optional<Json> member = read();
                if (!member) {
                    return std::nullopt;
                }
                members[*key] = *member;
                skipSpace();
            } while (take(","));
            return take("}") ? std::optional<Json>(Json{members}) : std::nullopt;
        }
        const std::size_t start = at_;
        while (at_ < text_.size() &&
               std::string("-0123456789.").find(text_[at_]) != std::string::npos) {
            ++at_;
        }
        // No character was collected, so neither a number nor one of the forms above begins here.
        // Empty text, a stray comma and an unknown word such as "yes" end up here.
        if (at_ == start) {
            return std::nullopt;
        }
        return Json{std::stod(text_.substr(start, at_ - start))};
    }

    // Held by reference, so the text must outlive the reader, as outcome.output does in parsed().
    const std::string &text_;
    std::size_t at_ = 0;
};

// The checks do not end the test: output that cannot be read comes back as null, and later lookups
// in it add failures of their own. Anything on the error output counts as a failure too, even
// beside good JSON.
inline Json parsed(const ToolOutcome &outcome) {
    EXPECT_TRUE(outcome.output.ends_with("\n")) << outcome.output;
    std::optional<Json> json = JsonReader(outcome.output).document();
    EXPECT_TRUE(json.has_value()) << "not one JSON object: " << outcome.output;
    EXPECT_TRUE(outcome.error.empty()) << outcome.error;
    return json.value_or(Json{});
}

} // namespace pellandra::test
