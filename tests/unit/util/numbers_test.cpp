/*
 * Fixes the edges of number formatting, number parsing and version comparison, mostly through
 * tables of literal cases. Two styles of parsing stand side by side: version_part_number is
 * lenient and falls back to 0, while parse_i64_opt and parse_u64_opt are strict and return nothing
 * for text they refuse. version_is_newer shows the lenient reading at work on whole versions.
 */
#include "core/util/numbers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace qlm {
namespace {

TEST(UtilNumbers, HumanSize)
{
    struct Case {
        std::uint64_t bytes;
        std::string_view expected;
    };
    // Units are steps of 1000, not 1024, and the unit is chosen before rounding: 999'999 is still
    // below a million, so it shows as "1000 KB" and not "1 MB". KB and MB have no decimals, GB has
    // one. GB is the largest unit, so bigger sizes just get more digits.
    Case const cases[] = {
        { 0, "0 bytes" },
        { 999, "999 bytes" },
        { 1'000, "1 KB" },
        { 1'499, "1 KB" },
        { 999'499, "999 KB" },
        { 999'999, "1000 KB" },
        { 1'000'000, "1 MB" },
        { 4'370'000, "4 MB" },
        { 999'999'999, "1000 MB" },
        { 1'000'000'000, "1.0 GB" },
        { 1'230'000'000, "1.2 GB" },
        { 4'683'000'000, "4.7 GB" },
        { 1'000'000'000'000, "1000.0 GB" },
        { std::numeric_limits<std::uint64_t>::max(), "18446744073.7 GB" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(util::human_size(c.bytes), c.expected);
    }
}

TEST(UtilNumbers, VersionPartNumber)
{
    struct Case {
        std::string_view piece;
        std::uint64_t expected;
    };
    // Spaces around the number and one leading plus are accepted. Everything else gives 0,
    // including a number one above the 64-bit maximum, which is not clamped. A result of 0 can
    // therefore mean either a real zero or unreadable text.
    Case const cases[] = {
        { "7", 7 },
        { " 7 ", 7 },
        { "+3", 3 },
        { "007", 7 },
        { "18446744073709551615", std::numeric_limits<std::uint64_t>::max() },
        { "18446744073709551616", 0 },
        { "-1", 0 },
        { "1a", 0 },
        { "x", 0 },
        { "+", 0 },
        { "", 0 },
        { "+ 3", 0 },
        { "1 2", 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.piece);
        EXPECT_EQ(util::version_part_number(c.piece), c.expected);
    }
}

TEST(UtilNumbers, VersionIsNewer)
{
    struct Case {
        std::string_view candidate;
        std::string_view current;
        bool newer;
    };
    // Versions are split at the dots and compared piece by piece as numbers, so 1.10 beats 1.9
    // because 10 > 9. When all shared pieces are equal, the longer list wins: 1, 0, 0 is newer
    // than 1, 0. An unreadable piece reads as 0, which is why a beta is not newer than its equal
    // release.
    Case const cases[] = {
        { "1.10", "1.9", true },
        { "1.9", "1.10", false },
        { "1.0.0", "1.0.0", false },
        { "1.0.1", "1.0.0", true },
        { "2.x", "2.0", false }, // reads as 2, 0
        { "2.x", "1.99", true },
        { "1.0.0", "1.0", true }, // the longer list is newer
        { "1.0", "1.0.0", false },
        { " 1 . 2 ", "1.1", true },
        { "0.0.0", "1.0.0", false },
        { "2.0.0-beta", "1.0.0", true }, // the last piece reads as 0; the first ones decide
        { "1.0.0-beta", "1.0.0", false }, // reads as 1, 0, 0: equal
        { "v2.0", "1.0.0", false }, // the first piece reads as 0
        { "", "0", false }, // an empty text reads as one 0
        { "0", "", false },
        { "0.0.1", "", true },
        { "", "0.1", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} over {}", c.candidate, c.current));
        EXPECT_EQ(util::version_is_newer(c.candidate, c.current), c.newer);
    }
}

TEST(UtilNumbers, ParseI64Opt)
{
    struct Case {
        std::optional<std::string_view> text;
        std::optional<std::int64_t> expected;
    };
    // One sign and ASCII digits are all that is allowed; spaces are not trimmed here. The lowest
    // value has a magnitude one above the highest, so a parser that first builds the positive
    // number would overflow on it.
    Case const cases[] = {
        { "+7", 7 },
        { "-0", 0 },
        { "42", 42 },
        { "-0042", -42 },
        { "9223372036854775807", std::numeric_limits<std::int64_t>::max() },
        { "9223372036854775808", std::nullopt },
        { "-9223372036854775808", std::numeric_limits<std::int64_t>::min() },
        { "-9223372036854775809", std::nullopt },
        { "99999999999999999999", std::nullopt },
        { " 7", std::nullopt },
        { "7 ", std::nullopt },
        { "", std::nullopt },
        { "+", std::nullopt },
        { "-", std::nullopt },
        { "+-1", std::nullopt },
        { "1e3", std::nullopt },
        { "\xef\xbc\x97", std::nullopt }, // a full-width digit is not ASCII
        { std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        EXPECT_EQ(util::parse_i64_opt(c.text), c.expected);
    }
    // An optional that owns its string must be accepted as well as one holding a view.
    std::optional<std::string> owned = "-12";
    EXPECT_EQ(util::parse_i64_opt(owned), -12);
}

TEST(UtilNumbers, ParseU64Opt)
{
    struct Case {
        std::optional<std::string_view> text;
        std::optional<std::uint64_t> expected;
    };
    Case const cases[] = {
        { "0", 0 },
        { "1048576", 1'048'576 },
        { "+18446744073709551615", std::numeric_limits<std::uint64_t>::max() },
        { "18446744073709551616", std::nullopt },
        { "-1", std::nullopt },
        { "-0", std::nullopt },
        { "+", std::nullopt },
        { "", std::nullopt },
        { "12 ", std::nullopt },
        { "*", std::nullopt },
        { std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        EXPECT_EQ(util::parse_u64_opt(c.text), c.expected);
    }
}

TEST(UtilNumbers, UnixTimeNowIsWholeMilliseconds)
{
    auto to_millis = [](auto time) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    };
    auto before = to_millis(std::chrono::system_clock::now());
    auto now = util::unix_time_now();
    auto after = to_millis(std::chrono::system_clock::now());
    // The bounds include equality because all three readings can fall within the same millisecond.
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    // A count of seconds would be about a thousand times smaller and fail here.
    EXPECT_GT(now, 1'600'000'000'000) << "milliseconds, not seconds";
}

} // namespace
} // namespace qlm
