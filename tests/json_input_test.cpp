/*
 * Checks the depth limit of the outside-JSON parsers. MAX_JSON_DEPTH nested lists parse; one level
 * more gives a discarded value. Brackets inside strings do not count toward the depth. The
 * _or_throw form raises parse_error where the others return discarded.
 */
#include "kstvsync/json_input.h"

#include <gtest/gtest.h>

#include <string>

namespace kstvsync {
namespace {

using nlohmann::json;

// A list nested `levels` deep.
std::string nested(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
}

TEST(OutsideJson, NestingIsBoundedWhileBracketsInTextDoNotCount) {
    EXPECT_EQ(parse_outside_json(nested(MAX_JSON_DEPTH)).dump(), nested(MAX_JSON_DEPTH));
    EXPECT_TRUE(parse_outside_json(nested(MAX_JSON_DEPTH + 1)).is_discarded());
    EXPECT_TRUE(parse_outside_json(nested(100000)).is_discarded());
    // The object adds one level around MAX_JSON_DEPTH lists, which puts the whole one past the
    // limit.
    EXPECT_TRUE(parse_outside_ordered_json("{\"a\": " + nested(MAX_JSON_DEPTH) + "}").is_discarded());
    const std::string brackets_in_text = "{\"a\": \"" + std::string(1000, '[') + "\\\"{\"}";
    // The escaped quote keeps the string open, so the brace after it is text and not structure.
    EXPECT_EQ(parse_outside_json(brackets_in_text)["a"], std::string(1000, '[') + "\"{");
    EXPECT_TRUE(parse_outside_json("{\"a\": [}").is_discarded());
    EXPECT_THROW(parse_outside_json_or_throw(nested(100000)), json::parse_error);
    EXPECT_THROW(parse_outside_json_or_throw("not json"), json::parse_error);
    EXPECT_EQ(parse_outside_json_or_throw("{\"a\": 1}")["a"], 1);
}

}  // namespace
}  // namespace kstvsync
