/*
 * Builds JSON text by plain concatenation, adding no whitespace of its own. The typed setters turn
 * their value into finished JSON and pass it, directly or through a sibling, to raw, which appends
 * the pair to members_ and returns the object so that calls chain. json() then joins the pairs,
 * escaping the keys only at that point. An absent optional becomes null, so its key still shows in
 * the output.
 */
#include "JsonOutput.h"

#include <cstdio>
#include <utility>

namespace pellandra::command {

std::string jsonString(std::string_view text) {
    std::string json = "\"";
    for (const char byte : text) {
        switch (byte) {
        case '"':
            json += "\\\"";
            break;
        case '\\':
            json += "\\\\";
            break;
        case '\n':
            json += "\\n";
            break;
        case '\r':
            json += "\\r";
            break;
        case '\t':
            json += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(byte) < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(byte));
                json += escape;
            } else {
                json += byte;
            }
        }
    }
    return json + "\"";
}

std::string jsonArray(const std::vector<std::string> &items) {
    std::string json = "[";
    for (std::size_t index = 0; index < items.size(); ++index) {
        json += (index == 0 ? "" : ",") + items[index];
    }
    return json + "]";
}

JsonObject &JsonObject::text(std::string_view key, std::string_view value) {
    return raw(key, jsonString(value));
}

JsonObject &JsonObject::optionalText(std::string_view key,
                                     const std::optional<std::string> &value) {
    return raw(key, value ? jsonString(*value) : "null");
}

JsonObject &JsonObject::flag(std::string_view key, bool value) {
    return raw(key, value ? "true" : "false");
}

JsonObject &JsonObject::optionalFlag(std::string_view key, std::optional<bool> value) {
    return value ? flag(key, *value) : raw(key, "null");
}

JsonObject &JsonObject::number(std::string_view key, std::int64_t value) {
    return raw(key, std::to_string(value));
}

JsonObject &JsonObject::optionalNumber(std::string_view key, std::optional<std::int64_t> value) {
    return value ? number(key, *value) : raw(key, "null");
}

// The value goes out unescaped, so it must be valid JSON already. Keys are not compared: one added
// twice appears twice.
JsonObject &JsonObject::raw(std::string_view key, std::string json) {
    members_.emplace_back(std::string(key), std::move(json));
    return *this;
}

std::string JsonObject::json() const {
    std::string json = "{";
    for (std::size_t index = 0; index < members_.size(); ++index) {
        json += (index == 0 ? "" : ",") + jsonString(members_[index].first) + ":" +
                members_[index].second;
    }
    return json + "}";
}

} // namespace pellandra::command
