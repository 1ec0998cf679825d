// JSON that comes from outside (server answers, the update feed, the
// settings file) is read only through here, so that no text can nest deep
// enough to exhaust the stack of whatever walks the value afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kstvsync {

// Lists and objects nested deeper than this are refused.
constexpr int MAX_JSON_DEPTH = 256;

// The value the text holds, or a discarded value when the text is not JSON
// or nests deeper than MAX_JSON_DEPTH (found before anything is built).
nlohmann::json parse_outside_json(std::string_view text);
nlohmann::ordered_json parse_outside_ordered_json(std::string_view text);

// The same, raising nlohmann::json::parse_error for either failure.
nlohmann::json parse_outside_json_or_throw(std::string_view text);

// The value of a JSON integer that fits in 64 signed bits; none for anything
// else (a fraction, text, an unsigned value past the signed range).
std::optional<std::int64_t> int64_of(const nlohmann::json& v);

}  // namespace kstvsync
