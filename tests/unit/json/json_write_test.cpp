/*
 * Checks the text that JSON values, numbers, strings and date-times are written as. The writers
 * append to a string passed in by the test, which compares it with the exact bytes expected,
 * mostly from tables of cases. Finite 64-bit floats, escaped strings and pretty text nested in a
 * string are also parsed again, so that a form which looks right but loses information fails too.
 */
#include "core/json/json.hpp"
#include "core/json/json_number.hpp"
#include "core/json/json_time.hpp"
#include "core/json/json_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace qlm::json {
namespace {

// The digits are the fewest that read back to the same double, and a whole number keeps ".0" so
// that it stays a float. Plain notation covers 0.00001 up to 1e15 in these cases; 1e16 and
// 0.000001 switch to an exponent. The literal 9007199254740993.0 is already 9007199254740992 as a
// double, since doubles are 2 apart there.
TEST(JsonWrite, Floats)
{
    struct FloatCase {
        double value;
        char const* text;
    } const cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {100.0, "100.0"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123.456, "123.456"},
        {-2.5, "-2.5"},
        {1e15, "1000000000000000.0"},
        {123456789012345.6, "123456789012345.6"},
        {1e16, "1e+16"},
        {2.5e20, "2.5e+20"},
        {-1.5e300, "-1.5e+300"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {9007199254740993.0, "9007199254740992.0"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        append_f64(out, c.value);
        EXPECT_EQ(out, c.text);
        // NaN and the infinities are written as null, which has no number to compare. For -0.0 the
        // sign is checked by the text alone, because -0.0 == 0.0.
        if (std::isfinite(c.value)) {
            auto back = parse(out);
            ASSERT_TRUE(back);
            EXPECT_EQ(*back->as_f64(), c.value) << "reads back to the same value";
        }
    }
}

// Digits are chosen for the precision of a float, so 0.7f gives "0.7" and not the longer digits of
// its double. The switch to an exponent differs from the 64-bit one: 1e13 has an exponent here,
// and 0.000001 has none. 16777217 is not a float, and the literal becomes 16777216.
TEST(JsonWrite, ThirtyTwoBitFloats)
{
    struct FloatCase {
        float value;
        char const* text;
    } const cases[] = {
        {0.7f, "0.7"},
        {1.0f, "1.0"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e+13"},
        {0.000001f, "0.000001"},
        {1e-7f, "1e-7"},
        {16777217.0f, "16777216.0"},
        {3.4028235e38f, "3.4028235e+38"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        append_f32(out, c.value);
        EXPECT_EQ(out, c.text);
    }
    // In a JSON value a 32-bit float is the 64-bit float of the same value.
    EXPECT_EQ(to_string(Value(0.7f)), "0.699999988079071");
    EXPECT_EQ(to_string(Value(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(JsonWrite, Escapes)
{
    struct EscapeCase {
        char const* name;
        // A std::string with an explicit length, because a char pointer would end at a zero byte.
        std::string text;
        // Null where the expected text is built in the loop.
        char const* written;
    } const cases[] = {
        {"byte 0x01", std::string("\x01", 1), "\"\\u0001\""},
        {"byte 0x00", std::string("a\0b", 3), "\"a\\u0000b\""},
        {"byte 0x1f", "\x1f", "\"\\u001f\""},
        {"short escapes", "\"\\\b\f\n\r\t", "\"\\\"\\\\\\b\\f\\n\\r\\t\""},
        {"slash, DEL and accents as they are", "a/b\x7f\xc3\xa9\xe2\x82\xac",
            "\"a/b\x7f\xc3\xa9\xe2\x82\xac\""},
        {"long text with one escape at the end", std::string(40, 'x') + "\n", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        append_string(out, c.text);
        if (c.written)
            EXPECT_EQ(out, c.written);
        else
            EXPECT_EQ(out, "\"" + std::string(40, 'x') + "\\n\"");
        EXPECT_EQ(parse(out)->string(), c.text) << "reads back";
    }
}

TEST(JsonWrite, CompactAndPretty)
{
    // Keys are given as b, a, e and with spaces, so the output shows that both layouts follow the
    // object's order and not the source text.
    auto value = parse(R"({"b": [1, {"d": null, "c": true}, [], {}], "a": "x", "e": -3})");
    ASSERT_TRUE(value);
    EXPECT_EQ(to_string(*value), R"({"a":"x","b":[1,{"c":true,"d":null},[],{}],"e":-3})");
    EXPECT_EQ(to_pretty_string(*value),
        "{\n"
        "  \"a\": \"x\",\n"
        "  \"b\": [\n"
        "    1,\n"
        "    {\n"
        "      \"c\": true,\n"
        "      \"d\": null\n"
        "    },\n"
        "    [],\n"
        "    {}\n"
        "  ],\n"
        "  \"e\": -3\n"
        "}");
    // An empty container stays on one line, without a break between its brackets.
    EXPECT_EQ(to_pretty_string(Value(Array())), "[]");
    EXPECT_EQ(to_pretty_string(Value(Object())), "{}");
    EXPECT_EQ(to_pretty_string(Value("x")), "\"x\"");
}

// The reference is made in two passes, pretty text first and escaping second. The writer's
// InString mode must give the same bytes in one pass, with its own line breaks and quotes escaped
// as well as those in the data.
TEST(JsonWrite, PrettyTextInsideAStringIsThePrettyTextEscaped)
{
    struct Case {
        char const* name;
        Value value;
    };
    Object escapes;
    escapes["quote \" and \\ in a key"] = Value(std::string("\"\\\b\f\n\r\t\x01\x1f", 11));
    // The escapes come after a long plain run and at the very last byte, where code that copies
    // plain stretches in bulk has to stop and finish correctly.
    escapes["long"] = Value(std::string(40, 'x') + "\"" + std::string(20, 'y') + "\\");
    escapes["accents"] = Value("a/b\x7f\xc3\xa9\xe2\x82\xac");
    Case const cases[] = {
        {"nested containers", *parse(R"({"b": [1, {"d": null, "c": true}, [], {}], "a": "x", "e": -3.5})")},
        {"every escape in keys and values", Value(Array {Value(escapes), Value(std::string("\0", 1))})},
        {"an empty list", Value(Array())},
        {"a bare text", Value("say \"hi\"\n")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected;
        append_string(expected, to_pretty_string(c.value));
        // The writer leaves the enclosing quotes to its caller, so they are added here before and
        // after.
        std::string out = "\"";
        PrettyWriter writer(out, PrettyWriter::Place::InString);
        writer.value(c.value);
        out += '"';
        EXPECT_EQ(out, expected);
        auto const outer = parse(out);
        ASSERT_TRUE(outer && outer->as_string());
        // The first parse undoes the string and gives the pretty text; the second turns that text
        // into the value.
        EXPECT_EQ(*parse(*outer->as_string()), c.value) << "reads back through both strings";
    }
}

TEST(JsonWrite, ObjectsInKeyOrderWhateverTheOrderAdded)
{
    Object object;
    object["ok"] = Value(true);
    object["message"] = Value("hi");
    object["\xc3\xa9"] = Value(1);
    object["Z"] = Value(2);
    EXPECT_EQ(to_string(Value(object)), "{\"Z\":2,\"message\":\"hi\",\"ok\":true,\"\xc3\xa9\":1}");
}

TEST(JsonWrite, DeepValuesWithoutRecursion)
{
    Value value;
    for (int i = 0; i < 200'000; ++i) {
        Array array;
        array.push_back(std::move(value));
        value = Value(std::move(array));
    }
    std::string out;
    write_compact(out, value);
    // Two brackets for each of the 200,000 arrays, and four letters for the null in the innermost
    // one: 400,004 bytes.
    EXPECT_EQ(out.size(), 200'000u * 2 + 4);
    EXPECT_EQ(out.substr(0, 3), "[[[");
}

// The fraction has no digits, three, six or nine: the shortest of these that loses nothing. One
// second before the epoch is a negative count and must still split into 23:59:59 of the day
// before.
TEST(JsonWrite, DateTimes)
{
    using namespace std::chrono;
    sys_seconds second = sys_days(year(2024) / 3 / 9) + hours(7) + minutes(5) + seconds(3);
    struct TimeCase {
        char const* name;
        std::string text;
        char const* expected;
    } const cases[] = {
        {"whole second", date_time_text(second), "2024-03-09T07:05:03Z"},
        {"milliseconds", date_time_text(second + milliseconds(250)), "2024-03-09T07:05:03.250Z"},
        {"microseconds", date_time_text(second + microseconds(1)), "2024-03-09T07:05:03.000001Z"},
        {"nanoseconds", date_time_text(second + nanoseconds(123456789)), "2024-03-09T07:05:03.123456789Z"},
        {"epoch", date_time_text(sys_seconds()), "1970-01-01T00:00:00Z"},
        {"before the epoch", date_time_text(sys_days(year(1969) / 12 / 31) + seconds(86399)),
            "1969-12-31T23:59:59Z"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, c.expected);
    }
    // Nanoseconds past a full second mark a leap second: 86,399 seconds into the day is 23:59:59,
    // and 1,500,000,000 ns turns that into second 60 with .500 left over.
    std::string leap;
    append_date_time(leap,
        duration_cast<seconds>(sys_days(year(2016) / 12 / 31).time_since_epoch()).count() + 86399,
        1'500'000'000);
    EXPECT_EQ(leap, "2016-12-31T23:59:60.500Z");
    // A year past 9999 gets a plus sign and a fifth digit, and a negative one a minus sign before
    // four digits.
    std::string far;
    append_date_time(
        far, duration_cast<seconds>(sys_days(year(10000) / 1 / 1).time_since_epoch()).count(), 0);
    EXPECT_EQ(far, "+10000-01-01T00:00:00Z");
    std::string early;
    append_date_time(early, duration_cast<seconds>(sys_days(year(-1) / 1 / 1).time_since_epoch()).count(), 0);
    EXPECT_EQ(early, "-0001-01-01T00:00:00Z");
}

} // namespace
} // namespace qlm::json
