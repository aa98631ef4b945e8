#include "core/store/store.hpp"

#include <gtest/gtest.h>

#include <chrono>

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
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalize_time(c.input), c.output);
    }
    EXPECT_EQ(parse_time("yesterday"), time::TimePoint {});
    EXPECT_EQ(parse_time(""), time::TimePoint {});
}

} // namespace
} // namespace qlm::store
