// builtin__time__now: both times to the second, with the shortest of 3, 6 or 9 fraction digits.

#include "core/builtins/detail.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace qlm::builtins {
namespace {

TEST(ClockTool, FractionsAndOffsets)
{
    using namespace std::chrono;
    auto const base = sys_days(year(2026) / 11 / 21) + hours(14);
    struct Case {
        nanoseconds fraction;
        char const* text;
    } const cases[] = {
        {nanoseconds(0), "utc: 2026-11-21T14:00:00+00:00\nlocal: 2026-11-21T10:30:00-03:30"},
        {milliseconds(500), "utc: 2026-11-21T14:00:00.500+00:00\nlocal: 2026-11-21T10:30:00.500-03:30"},
        {microseconds(1), "utc: 2026-11-21T14:00:00.000001+00:00\nlocal: 2026-11-21T10:30:00.000001-03:30"},
        {nanoseconds(7), "utc: 2026-11-21T14:00:00.000000007+00:00\nlocal: 2026-11-21T10:30:00.000000007-03:30"},
    };
    {
        test_support::ScopedEnv zone("TZ", "America/St_Johns");
        ::tzset();
        for (auto const& c : cases)
            EXPECT_EQ(detail::clock_text(base + c.fraction), c.text);
    }
    ::tzset();
}

} // namespace
} // namespace qlm::builtins
