/*
 * Checks the text form in which the store keeps times: UTC with the offset +00:00 and a fraction
 * of no, three, six or nine digits. Fixed cases pin down that form, its order by bytes, and what
 * normalize_time rewrites or leaves alone. Two randomised tests then hold normalize_time and
 * append_json_time against the longer way of parsing the text and writing the time again, both fed
 * by one generator of texts near the store's form.
 */
#include "core/json/json_time.hpp"
#include "core/store/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace qlm::store {
namespace {

TEST(StoreTimeTest, OneFormThatOrdersByBytes)
{
    using namespace std::chrono;
    time::TimePoint second = time::TimePoint(sys_days(year(2025) / 3 / 1)) + hours(9);
    struct Case {
        time::TimePoint time;
        char const* text;
    };
    // The fraction takes the shortest of the three lengths that holds it: 481 ms needs three
    // digits, 1 µs six and 1 ns nine. In bytes '+' sorts before '.' and before the digits, so a
    // whole second comes ahead of its own fractions.
    Case const cases[] = {
        {second, "2025-03-01T09:00:00+00:00"},
        {second + milliseconds(481), "2025-03-01T09:00:00.481+00:00"},
        {second + microseconds(1), "2025-03-01T09:00:00.000001+00:00"},
        {second + nanoseconds(1), "2025-03-01T09:00:00.000000001+00:00"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(time_text(c.time), c.text);
        EXPECT_EQ(parse_time(c.text), c.time);
        EXPECT_EQ(normalize_time(c.text), c.text);
    }
    // Whole seconds, milliseconds and finer fractions sort by time as texts.
    for (std::size_t i = 0; i + 1 < std::size(cases); ++i)
        for (std::size_t j = i + 1; j < std::size(cases); ++j)
            EXPECT_EQ(cases[i].time < cases[j].time, std::string_view(cases[i].text) < cases[j].text);
}

TEST(StoreTimeTest, NormalizeRewritesOtherFormsAndKeepsWhatIsNoTime)
{
    struct Case {
        char const* name;
        char const* input;
        char const* output;
    };
    // Offsets are folded into UTC: 01:00 at +02:00 becomes 23:00 of the day before, and 04:30:00.5
    // at -04:30 becomes 09:00:00.500. What cannot be read comes back unchanged, even in the right
    // shape: 29 February 2023, hour 24, second 60, or the year 2300, which lies past the reach of
    // a 64-bit count of nanoseconds from 1970.
    Case const cases[] = {
        {"Z", "2025-03-01T09:00:00Z", "2025-03-01T09:00:00+00:00"},
        {"offset", "2025-03-01T11:00:00+02:00", "2025-03-01T09:00:00+00:00"},
        {"offset across midnight", "2025-03-01T01:00:00+02:00", "2025-02-28T23:00:00+00:00"},
        {"negative offset", "2025-03-01T04:30:00.5-04:30", "2025-03-01T09:00:00.500+00:00"},
        {"one fraction digit", "2025-03-01T09:00:00.1Z", "2025-03-01T09:00:00.100+00:00"},
        {"zero fraction", "2025-03-01T09:00:00.000Z", "2025-03-01T09:00:00+00:00"},
        {"space and lower case", "2025-03-01 09:00:00z", "2025-03-01T09:00:00+00:00"},
        {"not a time", "yesterday", "yesterday"},
        {"empty", "", ""},
        {"no offset", "2025-03-01T09:00:00", "2025-03-01T09:00:00"},
        // Texts of the store's shape: kept when they are its form or no time at all.
        {"the store's form", "2025-03-01T09:00:00.481+00:00", "2025-03-01T09:00:00.481+00:00"},
        {"a leap day", "2024-02-29T23:59:59.000000001+00:00", "2024-02-29T23:59:59.000000001+00:00"},
        {"zero fraction, numeric offset", "2025-03-01T09:00:00.000+00:00", "2025-03-01T09:00:00+00:00"},
        {"six digits that three hold", "2025-03-01T09:00:00.500000+00:00", "2025-03-01T09:00:00.500+00:00"},
        {"nine digits that six hold", "2025-03-01T09:00:00.000001000+00:00",
            "2025-03-01T09:00:00.000001+00:00"},
        {"two fraction digits", "2025-03-01T09:00:00.25+00:00", "2025-03-01T09:00:00.250+00:00"},
        {"minus zero offset", "2025-03-01T09:00:00-00:00", "2025-03-01T09:00:00+00:00"},
        {"lower-case t", "2025-03-01t09:00:00+00:00", "2025-03-01T09:00:00+00:00"},
        {"no such day", "2023-02-29T09:00:00+00:00", "2023-02-29T09:00:00+00:00"},
        {"hour 24", "2025-03-01T24:00:00+00:00", "2025-03-01T24:00:00+00:00"},
        {"leap second", "2016-12-31T23:59:60+00:00", "2016-12-31T23:59:60+00:00"},
        {"beyond the clock", "2300-01-01T00:00:00+00:00", "2300-01-01T00:00:00+00:00"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalize_time(c.input), c.output);
    }
    // parse_time has no way to report a failure here: a text that is no time gives the default
    // time point, the same as the epoch.
    EXPECT_EQ(parse_time("yesterday"), time::TimePoint {});
    EXPECT_EQ(parse_time(""), time::TimePoint {});
}

// A text near the store's form, digits at random (real times and impossible ones); `i` varies the
// separator and the offset.
std::string near_store_form(std::mt19937& random, int i)
{
    // Both bounds are inclusive. The distribution runs over int because the standard does not
    // allow char as its type.
    auto digit = [&](char low = '0', char high = '9') {
        return static_cast<char>(std::uniform_int_distribution<int>(low, high)(random));
    };
    char const* const offsets[] = {"+00:00", "Z", "-00:00", "+01:30", "+00:0"};
    // Only the first digit of a field is limited, so months reach 19, days 39, hours 29, and
    // minutes and seconds 69; many texts are therefore no real time. A braced list is evaluated
    // from left to right, which keeps the draws in one order for a given seed.
    std::string text = {'2', digit('0', '2'), digit(), digit(), '-', digit('0', '1'), digit(), '-',
        digit('0', '3'), digit(), i % 50 ? 'T' : 't', digit('0', '2'), digit(), ':', digit('0', '6'), digit(),
        ':', digit('0', '6'), digit()};
    // Four of the fourteen values, -3 to 0, mean no fraction, and 10 gives one digit more than
    // nanoseconds have.
    int fraction = std::uniform_int_distribution<int>(-3, 10)(random);
    if (fraction > 0) {
        text += '.';
        // When i is divisible by 3 the whole fraction is zeros, a case that random digits would
        // seldom give.
        for (int f = 0; f < fraction; ++f)
            text += i % 3 ? digit() : '0';
    }
    // Six texts in seven end in +00:00. The seventh walks through the list: i = 7 takes "Z", i =
    // 14 takes "-00:00", and i = 35 is back at the first.
    text += offsets[i % 7 ? 0 : (i / 7) % std::size(offsets)];
    return text;
}

// Rewritten as reading and writing them again would.
TEST(StoreTimeTest, NormalizeAgreesWithReadingAndWritingAgain)
{
    auto seed = std::random_device {}();
    // The seed changes from run to run. The trace prints it with a failure, so the same texts can
    // be made again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int i = 0; i < 20000; ++i) {
        auto text = near_store_form(random, i);
        auto parsed = time::parse_rfc3339(text);
        std::string expected = parsed ? time_text(*parsed) : text;
        ASSERT_EQ(normalize_time(text), expected) << text;
    }
}

// The JSON form of a stored time is that of the time parse_time reads from it, whatever the text.
TEST(StoreTimeTest, JsonTimeAgreesWithReadingTheTime)
{
    auto seed = std::random_device {}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // The generator only gives years from 2000 to 2999 and never an empty text, so the other edges
    // are listed by hand.
    std::vector<std::string> texts
        = {"", "yesterday", "2024-02-29T23:59:59+00:00", "2023-02-29T00:00:00+00:00",
            "2025-04-31T00:00:00+00:00", "2025-12-31T23:59:60+00:00", "2025-03-01T09:15:02.481+00:00",
            "2025-03-01T09:15:02.000481+00:00", "2025-03-01T09:15:02.000000481+00:00",
            "0000-01-01T00:00:00+00:00", "2262-06-01T00:00:00+00:00", "1699-12-31T23:59:59.999+00:00"};
    for (int i = 0; i < 20000; ++i)
        texts.push_back(near_store_form(random, i));
    for (auto const& text : texts) {
        std::string expected;
        // For a text that is no time parse_time gives the epoch, so append_json_time has to write
        // the epoch for it as well.
        json::append_date_time(expected, parse_time(text));
        std::string written;
        append_json_time(written, text);
        ASSERT_EQ(written, expected) << text;
    }
}

} // namespace
} // namespace qlm::store
