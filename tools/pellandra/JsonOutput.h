// The one JSON object that `doctor --json` and `status --json` print: keys in
// the order they are added, texts escaped as JSON asks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellandra::command {

// The text as a JSON string, quotes included: a quote, a backslash and every
// control character escaped; all other bytes (UTF-8) as they are.
std::string jsonString(std::string_view text);

// The items, each already JSON, as a JSON array.
std::string jsonArray(const std::vector<std::string> &items);

class JsonObject {
  public:
    JsonObject &text(std::string_view key, std::string_view value);
    JsonObject &optionalText(std::string_view key, const std::optional<std::string> &value);
    JsonObject &flag(std::string_view key, bool value);
    JsonObject &optionalFlag(std::string_view key, std::optional<bool> value);
    JsonObject &number(std::string_view key, std::int64_t value);
    JsonObject &optionalNumber(std::string_view key, std::optional<std::int64_t> value);
    // A value that is JSON already: an object, an array.
    JsonObject &raw(std::string_view key, std::string json);

    std::string json() const;

  private:
    std::vector<std::pair<std::string, std::string>> members_;
};

} // namespace pellandra::command
