/*
 * Checks how times are written as RFC 3339 and minute texts, read back, and shifted by zone
 * offsets. The formatting and parsing tests meet in the middle: texts written without loss are
 * parsed again and must give the same instant. Expected instants are built from calendar dates
 * through one helper, so the tables do not rely on the parser they test. The local-time test
 * changes the TZ variable of the whole process and puts it back when its scope ends.
 */
#include "core/base/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

namespace qlm {
namespace {

using namespace std::chrono;
using time::Fraction;
using time::Offset;
using time::TimePoint;

// Takes the time of day as nanoseconds, so sums of mixed units such as 9h + 15min + 2s convert
// without loss. The result is in UTC.
TimePoint at(year_month_day date, nanoseconds since_midnight)
{
    return sys_days { date } + since_midnight;
}

// A whole second on purpose: each case adds its own fraction and nothing else shows up in the
// digits.
TimePoint const MORNING = at(2025y / March / 1, 9h + 15min + 2s);

TEST(Time, FormatsFractionsAndOffsets)
{
    struct Case {
        char const* name;
        TimePoint time;
        Fraction fraction;
        Offset offset;
        char const* expected;
    };
    // Auto writes no fraction or a group of 3, 6 or 9 digits, the shortest that is exact: 10ms
    // gives ".010", 481500us gives ".481500". Half a second before the epoch has to round down to
    // 23:59:59 and then add .500, not print a negative fraction.
    Case const cases[] = {
        { "auto, whole second", MORNING, Fraction::Auto, Offset::Z, "2025-03-01T09:15:02Z" },
        { "auto, milliseconds", MORNING + 481ms, Fraction::Auto, Offset::Numeric,
            "2025-03-01T09:15:02.481+00:00" },
        { "auto, microseconds", MORNING + 481500us, Fraction::Auto, Offset::Z,
            "2025-03-01T09:15:02.481500Z" },
        { "auto, nanoseconds", MORNING + 1ns, Fraction::Auto, Offset::Z, "2025-03-01T09:15:02.000000001Z" },
        { "auto, ten milliseconds", MORNING + 10ms, Fraction::Auto, Offset::Z, "2025-03-01T09:15:02.010Z" },
        { "millis cut, not rounded", MORNING + 999999999ns, Fraction::Millis, Offset::Z,
            "2025-03-01T09:15:02.999Z" },
        { "micros of a whole second", MORNING, Fraction::Micros, Offset::Z, "2025-03-01T09:15:02.000000Z" },
        { "nanos", MORNING + 481ms, Fraction::Nanos, Offset::Numeric, "2025-03-01T09:15:02.481000000+00:00" },
        { "epoch", TimePoint {}, Fraction::Auto, Offset::Z, "1970-01-01T00:00:00Z" },
        { "before the epoch", TimePoint {} - 500ms, Fraction::Auto, Offset::Z, "1969-12-31T23:59:59.500Z" },
        { "leap day", at(2024y / February / 29, 23h + 59min + 59s), Fraction::Auto, Offset::Z,
            "2024-02-29T23:59:59Z" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = time::format_rfc3339(c.time, c.fraction, c.offset);
        EXPECT_EQ(text, c.expected);
        // Millis and Micros may cut digits, so only these two can promise the same instant after
        // parsing.
        if (c.fraction == Fraction::Auto || c.fraction == Fraction::Nanos) {
            EXPECT_EQ(QLM_MUST(time::parse_rfc3339(text)), c.time) << "written exactly, read back exactly";
        }
    }
}

TEST(Time, AutoTextsOrderByTime)
{
    // Store texts compare byte by byte; a whole second has no fraction and still sorts first.
    TimePoint times[] = { MORNING, MORNING + 1ns, MORNING + 1ms, MORNING + 999ms, MORNING + 1s };
    // Comparing neighbours is enough, since the order of strings is transitive.
    for (std::size_t i = 1; i < std::size(times); ++i)
        EXPECT_LT(time::format_rfc3339(times[i - 1], Fraction::Auto, Offset::Numeric),
            time::format_rfc3339(times[i], Fraction::Auto, Offset::Numeric))
            << i;
}

TEST(Time, ReadsTolerantly)
{
    struct Case {
        char const* text;
        TimePoint expected;
    };
    // The offset is subtracted to reach UTC: 11:15:02+02:00 and 03:45:02-05:30 are both 09:15:02.
    // The shift may cross a date, even a year: 01:00 on January 1 at +02:00 is 23:00 on December
    // 31.
    Case const cases[] = {
        { "2025-03-01T09:15:02Z", MORNING },
        { "2025-03-01t09:15:02z", MORNING },
        { "2025-03-01 09:15:02+00:00", MORNING },
        { "2025-03-01T09:15:02-00:00", MORNING },
        { "2025-03-01T11:15:02+02:00", MORNING },
        { "2025-03-01T03:45:02-05:30", MORNING },
        { "2025-03-01T10:15:02.5+01:00", MORNING + 500ms },
        { "2025-03-01T09:15:02.481Z", MORNING + 481ms },
        { "2025-03-01T09:15:02.000000001Z", MORNING + 1ns },
        { "2025-03-01T09:15:02.123456789Z", MORNING + 123456789ns },
        { "2025-01-01T01:00:00+02:00", at(2024y / December / 31, 23h) },
        { "2024-02-29T00:00:00Z", at(2024y / February / 29, 0h) },
        { "2000-02-29T00:00:00Z", at(2000y / February / 29, 0h) },
        { "1969-12-31T23:59:59.5Z", TimePoint {} - 500ms },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = time::parse_rfc3339(c.text);
        // Must stop the test on failure, because the next line reads the parsed value.
        ASSERT_TRUE(parsed) << parsed.error().full_text();
        EXPECT_EQ(*parsed, c.expected);
    }
}

TEST(Time, RefusesWhatIsNotATime)
{
    struct Case {
        char const* name;
        char const* text;
    };
    // 2100 is divisible by 100 but not by 400, so it has no February 29, unlike 2000 in the table
    // above. The last two rows are well-formed, but a 64-bit count of nanoseconds from 1970
    // reaches only from about 1677 to 2262; they must be refused, not wrapped around.
    Case const cases[] = {
        { "empty", "" },
        { "date only", "2025-03-01" },
        { "February 30", "2025-02-30T00:00:00Z" },
        { "February 29 of a common year", "2023-02-29T00:00:00Z" },
        { "February 29 of 2100", "2100-02-29T00:00:00Z" },
        { "April 31", "2025-04-31T00:00:00Z" },
        { "month 13", "2025-13-01T00:00:00Z" },
        { "month 0", "2025-00-01T00:00:00Z" },
        { "day 0", "2025-01-00T00:00:00Z" },
        { "hour 24", "2025-03-01T24:00:00Z" },
        { "minute 60", "2025-03-01T09:60:00Z" },
        { "leap second", "2016-12-31T23:59:60Z" },
        { "no offset", "2025-03-01T09:15:02" },
        { "offset without colon", "2025-03-01T09:15:02+0200" },
        { "offset hour 24", "2025-03-01T09:15:02+24:00" },
        { "offset minute 60", "2025-03-01T09:15:02+01:60" },
        { "dot without digits", "2025-03-01T09:15:02.Z" },
        { "ten fraction digits", "2025-03-01T09:15:02.1234567890Z" },
        { "comma fraction", "2025-03-01T09:15:02,5Z" },
        { "one-digit month", "2025-3-01T09:15:02Z" },
        { "other separator", "2025-03-01_09:15:02Z" },
        { "trailing text", "2025-03-01T09:15:02Z " },
        { "leading space", " 2025-03-01T09:15:02Z" },
        { "beyond the clock", "9999-12-31T23:59:59Z" },
        { "before the clock", "0001-01-01T00:00:00Z" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = time::parse_rfc3339(c.text);
        ASSERT_FALSE(parsed) << time::format_rfc3339(*parsed);
        EXPECT_TRUE(parsed.error().is(ErrorKind::Parse));
    }
    EXPECT_EQ(
        time::parse_rfc3339("2025-02-30T00:00:00Z").error().message(), "invalid RFC 3339 time: no such date");
}

// Sets the process's time zone for one scope. The environment is shared by all threads, so no
// other thread may use local time or the environment meanwhile.
class TimeZoneOverride {
public:
    explicit TimeZoneOverride(char const* zone)
    {
        // The old value is copied at once, since the pointer from getenv may no longer hold after
        // setenv.
        if (char const* old = std::getenv("TZ"))
            m_old = old;
        setenv("TZ", zone, 1);
        // Makes the C library read TZ again instead of using the zone it already had.
        tzset();
    }
    ~TimeZoneOverride()
    {
        // An unset variable and an empty one mean different things to the C library, so the
        // optional keeps them apart and the unset state is restored as unset.
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> m_old;
};

TEST(Time, MinuteTexts)
{
    // One millisecond short of 02:06: the minute must be cut, not rounded. Five hours earlier is
    // 21:05 on the previous day, so the local case also checks the date.
    TimePoint time = at(2025y / March / 1, 2h + 5min + 59s + 999ms);
    EXPECT_EQ(time::format_minutes(time, time::Zone::Utc), "2025-03-01 02:05");
    TimeZoneOverride zone("EST5"); // five hours west of UTC, no summer time
    EXPECT_EQ(time::format_minutes(time, time::Zone::Local), "2025-02-28 21:05");
}

TEST(Time, NowIsTheSystemClock)
{
    auto before = system_clock::now();
    auto now = time::now();
    auto after = system_clock::now();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    // Nanos keeps all digits; with a coarser fraction the cut text could read as earlier than
    // `after`, which was taken just before.
    auto parsed = QLM_MUST(time::parse_rfc3339(time::now_rfc3339(Fraction::Nanos, Offset::Numeric)));
    EXPECT_LE(after, parsed);
    // "2025-03-01 02:05" has sixteen characters.
    EXPECT_EQ(time::now_minutes(time::Zone::Utc).size(), 16u);
}

TEST(ZoneOffset, StandardAndSummerTimeOfNamedZones)
{
    // One instant on each side of the summer-time change, both at midnight UTC.
    TimePoint const winter = sys_days(year {2026} / January / 15);
    TimePoint const summer = sys_days(year {2026} / July / 15);
    EXPECT_EQ(time::zone_offset("Europe/Berlin", winter), seconds(3600));
    EXPECT_EQ(time::zone_offset("Europe/Berlin", summer), seconds(7200));
    EXPECT_EQ(time::zone_offset("America/New_York", summer), seconds(-4 * 3600));
    // Five and a half hours, 5 x 3600 + 1800: offsets need not be whole hours.
    EXPECT_EQ(time::zone_offset("Asia/Kolkata", winter), seconds(19800));
    EXPECT_EQ(time::zone_offset("UTC", summer), seconds(0));
    // An unknown name gives no value, which differs from the zero offset of UTC; a typing error
    // must not pass as UTC.
    EXPECT_EQ(time::zone_offset("Europe/Berln", winter), std::nullopt);
    EXPECT_EQ(time::zone_offset("", winter), std::nullopt);
    // Spelt exactly as the database spells it.
    EXPECT_EQ(time::zone_offset("europe/berlin", winter), std::nullopt);
}

} // namespace
} // namespace qlm
