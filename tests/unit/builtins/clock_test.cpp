// builtin__time__now: both times to the second, with the shortest of 3, 6 or 9 fraction digits.

#include "core/builtins/detail.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ctime>
#include <string>
#include <string_view>

namespace qlm::builtins {
namespace {

// The time is passed in, so the result does not depend on the real clock. St John's is three and a
// half hours behind UTC in November, which turns 14:00 into 10:30 and shows that an offset need
// not be whole hours.
TEST(ClockTool, FractionsAndOffsets)
{
    using namespace std::chrono;
    auto const base = sys_days(year(2026) / 11 / 21) + hours(14);
    struct Case {
        // A zero fraction prints no digits at all. Otherwise 500 ms needs three digits, 1 µs six
        // and 7 ns nine.
        nanoseconds fraction;
        char const* text;
    } const cases[] = {
        {nanoseconds(0), "utc: 2026-11-21T14:00:00+00:00\nlocal: 2026-11-21T10:30:00-03:30"},
        {milliseconds(500), "utc: 2026-11-21T14:00:00.500+00:00\nlocal: 2026-11-21T10:30:00.500-03:30"},
        {microseconds(1), "utc: 2026-11-21T14:00:00.000001+00:00\nlocal: 2026-11-21T10:30:00.000001-03:30"},
        {nanoseconds(7),
            "utc: 2026-11-21T14:00:00.000000007+00:00\nlocal: 2026-11-21T10:30:00.000000007-03:30"},
    };
    {
        // Changing TZ is not enough by itself: the C library keeps the zone it has read until
        // `tzset` runs. For the same reason it is called again after the block, once the variable
        // is back.
        test_support::ScopedEnv zone("TZ", "America/St_Johns");
        ::tzset();
        for (auto const& c : cases)
            EXPECT_EQ(detail::clock_text(base + c.fraction), c.text);
    }
    ::tzset();
}

// The time and mail tools answer only to their own words: any other reads no calendar and sends
// no mail, whatever the router let through.
TEST(ClockMailCalendarTools, AWordNotTheirOwnIsAnUnknownTool)
{
    test_support::ClosedPort closed;
    ASSERT_TRUE(closed.port());
    config::EmailAccount account;
    account.address = "me@example.org";
    // Both servers are on this machine, so a word wrongly taken for `send` could not mail anyone.
    account.imap_host = account.smtp_host = "127.0.0.1";
    account.imap_port = account.smtp_port = *closed.port();
    account.user = "me";
    account.password = "pw";
    account.enabled = true;
    BuiltinContext context;
    context.email = {{"work", account}};
    // One input holds what sending mail, reading events and adding an event need. A word let
    // through by mistake would therefore not be stopped by a missing argument.
    json::Value const input = json::Object {{"account", "work"}, {"to", "you@example.org"}, {"subject", "s"},
        {"body", "b"}, {"from", "2026-11-21"}, {"title", "t"}, {"start", "2026-11-21"}};

    struct Case {
        char const* group;
        char const* tool;
    } const cases[] = {
        {"time", "Now"},
        {"time", "calendar"},
        {"time", "calendar_events "},
        {"time", "send"},
        {"time", ""},
        {"email", "Send"},
        {"email", "send_message"},
        {"email", "calendar_events"},
        {"email", " list"},
        {"email", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.group) + "/" + c.tool);
        auto const ran = run_builtin(&context, {}, c.group, c.tool, input);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().message(), fmt::format("unknown built-in tool {}/{}", c.group, c.tool));
        EXPECT_TRUE(ran.error().is(ErrorKind::InvalidInput));
    }
    // Their own words still run.
    EXPECT_TRUE(run_builtin(&context, {}, "time", "now", input));
    // Sending fails here too, but the message has to come from the mail tool itself, which shows
    // that the call got past the name check.
    auto const sent = run_builtin(&context, {}, "email", "send", input);
    ASSERT_FALSE(sent);
    EXPECT_FALSE(sent.error().message().starts_with("unknown built-in tool")) << sent.error().message();
}

} // namespace
} // namespace qlm::builtins
