/*
 * Appends UTC date-time text to the caller's string, keeping what is already there. The seconds
 * are split into a day number, which gives the calendar date, and a second of the day, which gives
 * the clock fields. The fraction is written last, from the nanoseconds left once a leap second is
 * taken out.
 */
#include "core/json/json_time.hpp"

#include <charconv>

namespace qlm::json {

static void append_two(std::string& out, unsigned value)
{
    out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
}

// Fills from the last digit back, so leading zeros appear by themselves; `digits` may be at most
// 9, the size of `text`.
static void append_padded(std::string& out, std::uint32_t value, int digits)
{
    char text[9];
    for (int i = digits - 1; i >= 0; --i) {
        text[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(text, static_cast<std::size_t>(digits));
}

void append_date_time(std::string& out, std::int64_t unix_seconds, std::uint32_t nanos)
{
    bool leap = nanos >= 1'000'000'000;
    if (leap)
        nanos -= 1'000'000'000;
    std::int64_t days = unix_seconds / 86400;
    std::int64_t rest = unix_seconds % 86400;
    // Division rounds toward zero, so times before 1970 need correcting: -1 gives day 0 and rest
    // -1, which become day -1 and 86399, or 1969-12-31T23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::chrono::year_month_day date {std::chrono::sys_days(std::chrono::days(days))};
    int year = static_cast<int>(date.year());
    char digits[16];
    if (year >= 0 && year <= 9999) {
        append_padded(out, static_cast<std::uint32_t>(year), 4);
    } else {
        out += year < 0 ? '-' : '+';
        auto magnitude = static_cast<std::uint32_t>(year < 0 ? -year : year);
        auto end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
        for (auto length = end - digits; length < 4; ++length)
            out += '0';
        out.append(digits, end);
    }
    out += '-';
    append_two(out, static_cast<unsigned>(date.month()));
    out += '-';
    append_two(out, static_cast<unsigned>(date.day()));
    out += 'T';
    auto hours = static_cast<unsigned>(rest / 3600);
    auto minutes = static_cast<unsigned>(rest / 60 % 60);
    auto seconds = static_cast<unsigned>(rest % 60);
    append_two(out, hours);
    out += ':';
    append_two(out, minutes);
    out += ':';
    append_two(out, leap ? seconds + 1 : seconds);
    if (nanos != 0) {
        out += '.';
        // Takes the shortest width that loses nothing: 500,000,000 gives .500, 120,000 gives
        // .000120 and 1,500 gives .000001500.
        if (nanos % 1'000'000 == 0)
            append_padded(out, nanos / 1'000'000, 3);
        else if (nanos % 1'000 == 0)
            append_padded(out, nanos / 1'000, 6);
        else
            append_padded(out, nanos, 9);
    }
    out += 'Z';
}

} // namespace qlm::json
