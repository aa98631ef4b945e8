/*
 * Checks cron_matches, which takes a cron expression and a point in time and tells whether the
 * local minute of that time matches. The fixture fixes TZ before a test body runs, because the
 * local fields of a time depend on it. One test walks a table of expression and instant pairs; the
 * other reuses the fixture with a Berlin zone, where local and UTC times differ and the clocks
 * change. A helper sweeps a whole UTC day, so that surplus matches show up as well as missing
 * ones.
 */
#include "core/triggers/triggers.hpp"

#include "tests/support/scratch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace qlm::triggers {
namespace {

using namespace std::chrono;

// The time zone is fixed for each test, so local times are known.
class Cron : public testing::Test {
protected:
    explicit Cron(char const* zone = "UTC")
        : m_zone("TZ", zone)
    {
        // The member initialiser has already put the zone into TZ. The C library keeps its own
        // zone data, so it must be told to read the variable again before a local time is worked
        // out.
        tzset();
    }
    ~Cron() override { tzset(); }

    static time::TimePoint utc(int year, unsigned month, unsigned day, int hour, int minute)
    {
        // sys_days counts from the epoch in UTC, so the result doesn't depend on TZ. The date
        // isn't checked: an impossible day is for the caller to avoid.
        return sys_days(std::chrono::year(year) / month / day) + hours(hour) + minutes(minute);
    }

private:
    test_support::ScopedEnv m_zone;
};

// The minutes of one UTC day that the expression matches, as "HH:MM" of UTC.
std::vector<std::string> matching_minutes(std::string_view expression, time::TimePoint day)
{
    std::vector<std::string> out;
    for (int minute = 0; minute < 24 * 60; ++minute) {
        // The label below is computed from the offset alone, so `day` has to be midnight UTC for
        // the labels to be true.
        auto const at = day + minutes(minute);
        if (cron_matches(expression, at))
            out.push_back(fmt::format("{:02}:{:02}", minute / 60, minute % 60));
    }
    return out;
}

TEST_F(Cron, ExpressionsMatchTheirMinutes)
{
    // 2026-03-02 is a Monday, 2026-03-07 a Saturday, 2026-03-08 a Sunday.
    struct Case {
        char const* name;
        char const* expression;
        time::TimePoint at;
        bool matches;
    };
    // Instants are UTC and the zone is UTC too, so the hour in a row is the hour the expression
    // sees. Most odd expressions come with a hit and a miss, which keeps a matcher that answers
    // the same for everything from passing.
    Case const cases[] = {
        {"every quarter at :30", "*/15 * * * *", utc(2026, 3, 2, 10, 30), true},
        {"every quarter not at :31", "*/15 * * * *", utc(2026, 3, 2, 10, 31), false},
        {"weekday 09:00 on Monday", "0 9 * * 1-5", utc(2026, 3, 2, 9, 0), true},
        {"weekday 09:00 not on Saturday", "0 9 * * 1-5", utc(2026, 3, 7, 9, 0), false},
        {"weekday 09:00 not at 09:01", "0 9 * * 1-5", utc(2026, 3, 2, 9, 1), false},
        {"first of the month", "30 7 1 * *", utc(2026, 4, 1, 7, 30), true},
        {"not the second", "30 7 1 * *", utc(2026, 4, 2, 7, 30), false},
        {"5/20 at 45", "5/20 * * * *", utc(2026, 3, 2, 1, 45), true},
        {"5/20 not at 0", "5/20 * * * *", utc(2026, 3, 2, 1, 0), false},
        {"weekend 08:00 Sunday", "0 8 * * 0,6", utc(2026, 3, 8, 8, 0), true},
        {"weekend 08:00 Saturday", "0 8 * * 0,6", utc(2026, 3, 7, 8, 0), true},
        {"weekend 08:00 not Monday", "0 8 * * 0,6", utc(2026, 3, 2, 8, 0), false},
        {"even days: the 2nd", "0 0 */2 * *", utc(2026, 3, 2, 0, 0), true},
        {"even days: the 30th", "0 0 */2 * *", utc(2026, 3, 30, 0, 0), true},
        {"even days: not the 1st", "0 0 */2 * *", utc(2026, 3, 1, 0, 0), false},
        {"even days: not the 31st", "0 0 */2 * *", utc(2026, 3, 31, 0, 0), false},
        {"every third month: March", "0 0 * */3 *", utc(2026, 3, 17, 0, 0), true},
        {"every third month: December", "0 0 * */3 *", utc(2026, 12, 1, 0, 0), true},
        {"every third month: not April", "0 0 * */3 *", utc(2026, 4, 1, 0, 0), false},
        {"four fields", "* * * *", utc(2026, 3, 2, 0, 0), false},
        {"six fields", "* * * * * *", utc(2026, 3, 2, 0, 0), false},
        {"blanks around and between", "  0\t 9  *\n*   *  ", utc(2026, 3, 2, 9, 0), true},
        {"no-break and ideographic spaces split", "0\u00a09\u3000* * *", utc(2026, 3, 2, 9, 0), true},
        {"day of week 7 never", "* * * * 7", utc(2026, 3, 8, 0, 0), false},
        {"5-7 on Friday", "* * * * 5-7", utc(2026, 3, 6, 0, 0), true},
        {"5-7 on Saturday", "* * * * 5-7", utc(2026, 3, 7, 0, 0), true},
        {"5-7 not on Sunday", "* * * * 5-7", utc(2026, 3, 8, 0, 0), false},
        {"10-5 never", "10-5 * * * *", utc(2026, 3, 2, 0, 7), false},
        {"5- never (high 0)", "5- * * * *", utc(2026, 3, 2, 0, 5), false},
        {"lone - matches 0", "- * * * *", utc(2026, 3, 2, 0, 0), true},
        {"lone - not 1", "- * * * *", utc(2026, 3, 2, 0, 1), false},
        {"-5 matches 5", "-5 * * * *", utc(2026, 3, 2, 0, 5), true},
        {"-5 matches 0", "-5 * * * *", utc(2026, 3, 2, 0, 0), true},
        {"-5 not 6", "-5 * * * *", utc(2026, 3, 2, 0, 6), false},
        {"1,,3 matches 3", "1,,3 * * * *", utc(2026, 3, 2, 0, 3), true},
        {"1,,3 not 2", "1,,3 * * * *", utc(2026, 3, 2, 0, 2), false},
        {"*/x is every minute", "*/x * * * *", utc(2026, 3, 2, 0, 7), true},
        {"*/ is every minute", "*/ * * * *", utc(2026, 3, 2, 0, 7), true},
        {"+5 is a number", "+5 * * * *", utc(2026, 3, 2, 0, 5), true},
        {"month name is no number", "0 0 1 jan *", utc(2026, 1, 1, 0, 0), false},
        {"L of other dialects", "0 0 L * *", utc(2026, 1, 31, 0, 0), false},
        {"? of other dialects", "0 0 ? * *", utc(2026, 1, 31, 0, 0), false},
        {"lone sign", "+ * * * *", utc(2026, 3, 2, 0, 0), false},
        {"empty", "", utc(2026, 3, 2, 0, 0), false},
        // Steps and bounds the schedules leave open: a step of 0 or less matches nothing, and
        // bounds whose difference overflows are compared without overflowing.
        {"step 0", "*/0 * * * *", utc(2026, 3, 2, 0, 0), false},
        {"negative step", "0-59/-5 * * * *", utc(2026, 3, 2, 0, 10), false},
        {"highest bound", "+9223372036854775807/2 * * * *", utc(2026, 3, 2, 0, 0), false},
        {"highest step", "0/9223372036854775807 * * * *", utc(2026, 3, 2, 0, 0), true},
        {"out of range", "99999999999999999999 * * * *", utc(2026, 3, 2, 0, 0), false},
    };
    for (auto const& c : cases) {
        // The loop goes on after a mismatch, so the trace is what tells which row a failure
        // belongs to.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cron_matches(c.expression, c.at), c.matches);
    }
    // 5/20 starts at 5 and goes up by 20: 5, 25, 45. The next value, 65, lies past the end of the
    // hour, and hour 3 keeps the other 23 hours out.
    EXPECT_EQ(matching_minutes("5/20 3 * * *", utc(2026, 3, 2, 0, 0)),
        (std::vector<std::string> {"03:05", "03:25", "03:45"}));
}

class CronBerlin : public Cron {
protected:
    // The zone goes through the base constructor, so TZ is set and read once, before the test
    // body.
    CronBerlin()
        : Cron("Europe/Berlin")
    {
    }
};

// Expected times are in UTC. In October 00:30 UTC is 02:30 at an offset of two hours, and 01:30
// UTC is 02:30 again at one hour. In March 00:59 UTC is 01:59 local and 01:00 UTC is already
// 03:00, so the sweep finds nothing.
TEST_F(CronBerlin, LocalTimesFollowTheClockChanges)
{
    // 09:00 in Berlin is 08:00 UTC in winter and 07:00 UTC in summer.
    EXPECT_TRUE(cron_matches("0 9 * * *", utc(2026, 1, 15, 8, 0)));
    EXPECT_TRUE(cron_matches("0 9 * * *", utc(2026, 7, 15, 7, 0)));
    // The clocks go back on 25 October 2026: 02:30 happens twice, an hour apart.
    EXPECT_EQ(matching_minutes("30 2 * * *", utc(2026, 10, 25, 0, 0)),
        (std::vector<std::string> {"00:30", "01:30"}));
    // They go forward on 29 March 2026: 02:30 never happens.
    EXPECT_EQ(matching_minutes("30 2 * * *", utc(2026, 3, 29, 0, 0)), (std::vector<std::string> {}));
    // The day of the week is the local one: 00:30 on Monday in Berlin is Sunday in UTC.
    EXPECT_TRUE(cron_matches("30 0 * * 1", utc(2026, 3, 1, 23, 30)));
}

} // namespace
} // namespace qlm::triggers
