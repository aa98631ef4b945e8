/*
 * Checks how a call or text is given to an agent, from parsing clock times, through matching a
 * single rule, to choosing among rules by group and weight. The fixture pins the local zone for
 * each test, then restores it and clears the timing hooks. Rule matching takes the time as an
 * argument, while the routing tests install a fixed clock through set_timing before they route.
 * pick_weighted is handed its draw, so its results are compared exactly; the random draws of
 * route_by_rules are compared as shares with a tolerance.
 */
#include "core/phone/phone.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>

// The rules of the tables name only the fields that each case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qlm::phone {
namespace {

using namespace std::chrono;

// Saturday 2026-12-19 at the given UTC clock time.
system_clock::time_point saturday_utc(int hour, int minute)
{
    // sys_days is midnight UTC, so the result does not depend on the TZ that the fixture sets.
    return sys_days(year {2026} / December / 19) + hours(hour) + minutes(minute);
}

// The computer's own zone is Los Angeles, where that Saturday morning in UTC is still Friday.
class Routing : public testing::Test {
protected:
    void SetUp() override
    {
        // The text is copied into a string because the pointer from getenv may no longer be valid
        // after setenv changes the variable.
        if (char const* old = std::getenv("TZ"))
            m_old_tz = old;
        setenv("TZ", "America/Los_Angeles", 1);
        // Makes the C library read TZ again; changing the variable alone need not affect later
        // local time conversions.
        tzset();
    }
    void TearDown() override
    {
        if (m_old_tz)
            setenv("TZ", m_old_tz->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        // Drops the fixed clock that a test may have installed, so it does not carry over into the
        // next test.
        set_timing({});
    }

private:
    // Empty when TZ was not set at all, which TearDown must restore with unsetenv; TZ set to an
    // empty text is a different state.
    std::optional<std::string> m_old_tz;
};

TEST(ParseClockTime, ReadsHourColonMinuteWithoutBounds)
{
    struct Case {
        char const* text;
        std::optional<std::uint32_t> minutes;
    };
    // Hours and minutes have no upper bound: "25:00" gives 25 * 60 = 1500 and "9:75" gives 540 +
    // 75 = 615. Blanks are allowed around the whole text but not beside the colon, and one plus
    // sign may precede each number. 4294967296 is 2^32, one more than 32 bits can hold, and is
    // refused instead of wrapping to 0.
    Case const cases[] = {{"09:00", 540}, {"9:00", 540}, {" 17:30 ", 1050}, {"25:00", 1500}, {"9:75", 615},
        {"+9:+5", 545}, {"0:0", 0}, {"9", std::nullopt}, {"9:", std::nullopt}, {":30", std::nullopt},
        {"+:30", std::nullopt}, {"9 :00", std::nullopt}, {"9: 00", std::nullopt}, {"-1:00", std::nullopt},
        {"++9:00", std::nullopt}, {"9:00:00", std::nullopt}, {"4294967296:0", std::nullopt}, {"a:00", std::nullopt},
        {"", std::nullopt}};
    for (auto const& c : cases)
        EXPECT_EQ(parse_clock_time(c.text), c.minutes) << c.text;
}

TEST_F(Routing, RuleTestsFollowKindNumbersDaysAndHours)
{
    struct Case {
        char const* name;
        config::PhoneRule rule;
        char const* kind;
        char const* from;
        char const* to;
        system_clock::time_point now;
        bool matches;
    };
    auto at = [](int h, int m) { return saturday_utc(h, m); };
    // In UTC so that the clock times below read as written.
    auto hours_rule = [](char const* span) {
        return config::PhoneRule {.agent = "a", .hours = span, .tz = "UTC"};
    };
    // A span includes its start and excludes its end, runs past midnight when the start is later
    // than the end, and matches nothing when both are equal. Days count from Monday as 1. At 05:30
    // UTC it is 06:30 on Saturday in Berlin, 14:30 in Tokyo and 21:30 on Friday in Los Angeles,
    // which is why days {6, 7} match with the Berlin zone but not with the local one.
    Case const cases[] = {
        {"calls rule, a text", {.agent = "a", .kind = "calls"}, "texts", "+1", "+2", at(12, 0), false},
        {"empty kind, a text", {.agent = "a"}, "texts", "+1", "+2", at(12, 0), true},
        {"other kind", {.agent = "a", .kind = "faxes"}, "calls", "+1", "+2", at(12, 0), false},
        {"prefix +49", {.agent = "a", .caller_prefixes = {"+49"}}, "calls", "+4930123", "+2", at(12, 0), true},
        {"prefix +49, double zero", {.agent = "a", .caller_prefixes = {"+49"}}, "calls", "004930123", "+2",
            at(12, 0), false},
        {"blank prefix", {.agent = "a", .caller_prefixes = {"  "}}, "calls", "+1", "+2", at(12, 0), true},
        {"our number with blanks", {.agent = "a", .our_numbers = {" +2 "}}, "calls", "+1", "+2", at(12, 0), true},
        {"our number untrimmed to", {.agent = "a", .our_numbers = {"+2"}}, "calls", "+1", " +2", at(12, 0), false},
        {"08:59", hours_rule("09:00-17:00"), "calls", "+1", "+2", at(8, 59), false},
        {"09:00", hours_rule("09:00-17:00"), "calls", "+1", "+2", at(9, 0), true},
        {"16:59", hours_rule("09:00-17:00"), "calls", "+1", "+2", at(16, 59), true},
        {"17:00", hours_rule("09:00-17:00"), "calls", "+1", "+2", at(17, 0), false},
        {"night 23:30", hours_rule("22:00-06:00"), "calls", "+1", "+2", at(23, 30), true},
        {"night 05:59", hours_rule("22:00-06:00"), "calls", "+1", "+2", at(5, 59), true},
        {"night 06:00", hours_rule("22:00-06:00"), "calls", "+1", "+2", at(6, 0), false},
        {"night 21:59", hours_rule("22:00-06:00"), "calls", "+1", "+2", at(21, 59), false},
        {"empty span", hours_rule("09:00-09:00"), "calls", "+1", "+2", at(9, 0), false},
        {"no colons", hours_rule("9-17"), "calls", "+1", "+2", at(12, 0), false},
        {"no hyphen", hours_rule("09:00"), "calls", "+1", "+2", at(9, 0), false},
        {"blanks around hyphen", hours_rule("9:00 - 17:00"), "calls", "+1", "+2", at(12, 0), true},
        {"weekend in Berlin", {.agent = "a", .tz = "Europe/Berlin", .days = {6, 7}}, "calls", "+1", "+2",
            at(5, 30), true},
        {"weekend here, still Friday", {.agent = "a", .days = {6, 7}}, "calls", "+1", "+2", at(5, 30), false},
        {"misspelt zone reads local time", {.agent = "a", .tz = "Europe/Berln", .days = {5}}, "calls", "+1",
            "+2", at(5, 30), true},
        {"Berlin hours", {.agent = "a", .hours = "06:00-07:00", .tz = "Europe/Berlin"}, "calls", "+1", "+2",
            at(5, 30), true},
        {"Tokyo hours", {.agent = "a", .hours = "14:00-15:00", .tz = " Asia/Tokyo "}, "calls", "+1", "+2",
            at(5, 30), true},
        {"no time limits, any zone", {.agent = "a", .tz = "Nowhere/Atall"}, "calls", "+1", "+2", at(3, 0), true},
    };
    for (auto const& c : cases)
        EXPECT_EQ(rule_matches(c.rule, c.kind, c.from, c.to, c.now), c.matches) << c.name;
}

TEST_F(Routing, FirstMatchingRuleAndItsGroupDecide)
{
    set_timing({.monotonic = {}, .now = [] { return saturday_utc(12, 0); }, .sleep = {}});
    config::PhoneConfig phone;
    EXPECT_EQ(route_by_rules(phone, "calls", "+1", "+2"), std::nullopt);
    // An agent set to an empty text is still an answer, unlike an agent that is not set, which
    // gives nullopt.
    phone.agent = "";
    EXPECT_EQ(route_by_rules(phone, "texts", "+1", "+2"), std::optional<std::string>(""));
    phone.agent = "desk";
    EXPECT_EQ(route_by_rules(phone, "calls", "+1", "+2"), "desk");
    EXPECT_EQ(route_by_rules(phone, "texts", "+1", "+2"), "desk");

    // For a call the texts rule is passed over and "solo" matches first. It has no group, so it
    // decides alone and "g1" gets no share; the 50 rounds would show a stray random choice.
    phone.rules = {{.agent = "texter", .kind = "texts"}, {.agent = "solo"}, {.agent = "g1", .group = "A"}};
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(route_by_rules(phone, "calls", "+1", "+2"), "solo");
    EXPECT_EQ(route_by_rules(phone, "texts", "+1", "+2"), "texter");

    // The first match, "a1", is in group A, so the draw is between "a1" and "a2" although "b1"
    // stands between them. With equal weights, the chance that 400 draws miss one of the two is
    // negligible.
    phone.rules = {{.agent = "a1", .group = "A"}, {.agent = "b1", .group = "B"}, {.agent = "a2", .group = "A"}};
    std::map<std::string, int> seen;
    for (int i = 0; i < 400; ++i)
        ++seen[*route_by_rules(phone, "calls", "+1", "+2")];
    EXPECT_EQ(seen.count("b1"), 0U);
    EXPECT_GT(seen["a1"], 0);
    EXPECT_GT(seen["a2"], 0);
}

TEST_F(Routing, GroupWeightsShareTheDraws)
{
    set_timing({.monotonic = {}, .now = [] { return saturday_utc(12, 0); }, .sleep = {}});
    struct Case {
        std::uint32_t first;
        std::uint32_t second;
        double share;
    };
    // Weights 3 and 1 give "x" three draws in four. When all weights are zero the members share
    // evenly, so no division by a zero total may happen.
    for (auto const& c : {Case {3, 1, 0.75}, Case {0, 0, 0.5}}) {
        config::PhoneConfig phone;
        phone.rules = {{.agent = "x", .group = "G", .weight = c.first}, {.agent = "y", .group = "G", .weight = c.second}};
        int first = 0;
        // The standard deviation of the share is sqrt(0.5 * 0.5 / 10000) = 0.005 for the even case
        // and about 0.0043 for 3:1, so one tolerance of 0.025 serves both. Fewer draws would need
        // a wider one.
        constexpr int DRAWS = 10'000;
        for (int i = 0; i < DRAWS; ++i)
            first += route_by_rules(phone, "calls", "+1", "+2") == "x" ? 1 : 0;
        // Five standard deviations of 10,000 draws.
        EXPECT_NEAR(static_cast<double>(first) / DRAWS, c.share, 0.025) << c.first << ":" << c.second;
    }
}

TEST(PickWeighted, SumsPastThirtyTwoBits)
{
    std::vector<std::uint32_t> const big {0xFFFF'FFFFU, 0xFFFF'FFFFU, 2};
    // The total is 2^33; a 32-bit total would have wrapped to 0 and made every draw the first.
    EXPECT_EQ(pick_weighted(big, 0), 0U);
    // The first weight owns the draws 0 to 0xFFFFFFFE - 0, that is 0xFFFFFFFF values, so this is
    // its last draw and the next one belongs to index 1.
    EXPECT_EQ(pick_weighted(big, 0xFFFF'FFFEULL), 0U);
    EXPECT_EQ(pick_weighted(big, 0xFFFF'FFFFULL), 1U);
    EXPECT_EQ(pick_weighted(big, 0x1'FFFF'FFFDULL), 1U);
    EXPECT_EQ(pick_weighted(big, 0x1'FFFF'FFFEULL), 2U);
    EXPECT_EQ(pick_weighted(big, 0x1'FFFF'FFFFULL), 2U);
    // A draw equal to the total wraps round to 0, so draws beyond the total still give a valid
    // index.
    EXPECT_EQ(pick_weighted(big, 0x2'0000'0000ULL), 0U);
    // Below 2^32 only the low 32 bits of the draw count, as with a 32-bit draw.
    EXPECT_EQ(pick_weighted({3, 1}, 0x1'0000'0003ULL), 1U);
    EXPECT_EQ(pick_weighted({3, 1}, 2), 0U);
    // With only zero weights each entry counts the same: draw 1 of two entries picks index 1.
    EXPECT_EQ(pick_weighted({0, 0}, 1), 1U);
}

} // namespace
} // namespace qlm::phone
