/*
 * Exercises the small helpers that read typed pieces out of JSON. Their common rule is that a
 * value of the wrong kind is skipped or read as absent or empty instead of raising an error. The
 * two functions below turn literal JSON into the values and spans that the helpers take.
 */
#include "core/util/json_pieces.hpp"

#include "core/json/json.hpp"

#include <gtest/gtest.h>

namespace qlm {
namespace {

json::Value parsed(std::string_view text)
{
    return QLM_MUST(json::parse(text));
}

// Gives a view into the array inside value, so value must outlive the span; the tests therefore
// keep each parsed value in a variable. Anything but an array gives an empty span.
std::span<json::Value const> items_of(json::Value const& value)
{
    auto const* array = value.as_array();
    if (!array)
        return {};
    return {array->begin(), array->size()};
}

TEST(UtilJson, ParseJsonText)
{
    struct Case {
        char const* name;
        std::optional<std::string> text;
        bool present;
    };
    // After the first value only white space may follow, so "1 2" is refused as a whole and not
    // read as 1.
    Case const cases[] = {
        {"object", R"({"a":1})", true},
        {"white space after the value", "[1] \t\r\n", true},
        {"other bytes after the value", "[1] x", false},
        {"two values", "1 2", false},
        {"not json", "{", false},
        {"empty", "", false},
        {"absent", std::nullopt, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::parse_json_text(c.text).has_value(), c.present);
    }
    // Keys are written in sorted order, whatever their order in the input.
    EXPECT_EQ(json::to_string(*util::parse_json_text(R"({"b":2,"a":1})")), R"({"a":1,"b":2})");
}

TEST(UtilJson, AsI64AcceptsOnlyIntegersInRange)
{
    struct Case {
        char const* text;
        std::optional<std::int64_t> expected;
    };
    // The form of the number decides, not its value: 5.0 and 1e3 are whole but still refused.
    // 9223372036854775808 is one above INT64_MAX and gives nothing rather than wrapping round.
    Case const cases[] = {
        {"-3", -3},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"5.0", std::nullopt},
        {"1e3", std::nullopt},
        {"\"7\"", std::nullopt},
        {"null", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto value = parsed(c.text);
        EXPECT_EQ(util::json_as_i64(&value), c.expected);
    }
    EXPECT_EQ(util::json_as_i64(nullptr), std::nullopt);
}

TEST(UtilJson, ListsSkipItemsOfOtherKinds)
{
    auto strings = parsed(R"([1, "a", null, "b", ["c"]])");
    EXPECT_EQ(util::json_string_list(items_of(strings)), (std::vector<std::string> {"a", "b"}));

    // 18446744073709551615 is 2^64 - 1, which does not fit a signed 64-bit integer; it is dropped,
    // not turned into -1.
    auto numbers = parsed(R"([1, -2, 3.5, "4", 18446744073709551615, 7])");
    EXPECT_EQ(util::json_i64_list(items_of(numbers)), (std::vector<std::int64_t> {1, -2, 7}));

    auto empty = parsed("[]");
    EXPECT_TRUE(util::json_string_list(items_of(empty)).empty());
}

TEST(OfficeCapitalizedTexts, FirstCharacterInFullUpperCase)
{
    // Upper case can be longer than the original: "ß" becomes "SS". The empty text keeps its place
    // in the result, while the number 3 is dropped.
    auto names = parsed(R"(["anna", "ßtefan", "", 3, "émile", "Bo"])");
    EXPECT_EQ(office::capitalized_texts(names),
        (std::vector<std::string> {"Anna", "SStefan", "", "\xC3\x89mile", "Bo"}));
    EXPECT_TRUE(office::capitalized_texts(parsed(R"({"a":"b"})")).empty());
}

TEST(UtilJson, TextAndTrimmedFields)
{
    auto const value = parsed(R"({"a":" x ","b":5,"c":"  "})");
    // json_text_field returns "" both for a wrong kind and for a value that is no object, so
    // callers cannot tell these from an empty text.
    EXPECT_EQ(util::json_text_field(value, "a"), " x ");
    EXPECT_EQ(util::json_text_field(value, "b"), "");
    EXPECT_EQ(util::json_text_field(parsed("[1]"), "a"), "");
    EXPECT_EQ(util::json_trimmed_field(value, "a"), "x");
    EXPECT_EQ(util::json_trimmed_field(value, "b"), std::nullopt);
    // A field with nothing left after trimming counts as absent, just like a missing one.
    EXPECT_EQ(util::json_trimmed_field(value, "c"), std::nullopt);
    EXPECT_EQ(util::json_trimmed_field(value, "missing"), std::nullopt);
}

} // namespace
} // namespace qlm
