#include "kstvsync/json_input.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kstvsync {

namespace {

// The offset of the first bracket that opens a level deeper than allowed,
// if any. Brackets inside strings do not count; text that is not JSON may
// count wrongly here, but the parser refuses that text anyway.
std::optional<std::size_t> too_deep_at(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_JSON_DEPTH) return i;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return std::nullopt;
}

}  // namespace

nlohmann::json parse_outside_json(std::string_view text) {
    if (too_deep_at(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

nlohmann::ordered_json parse_outside_ordered_json(std::string_view text) {
    if (too_deep_at(text)) return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    return nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
}

nlohmann::json parse_outside_json_or_throw(std::string_view text) {
    if (auto at = too_deep_at(text))
        throw nlohmann::json::parse_error::create(
            101, *at + 1,
            "nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels", nullptr);
    return nlohmann::json::parse(text);
}

std::optional<std::int64_t> int64_of(const nlohmann::json& v) {
    // Unsigned first: is_number_integer holds for it too, and a value past
    // the signed range would wrap to another number.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > INT64_MAX) return std::nullopt;
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace kstvsync
