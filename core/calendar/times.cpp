/*
 * Turns written dates and times into instants, and instants or calendar values back into text for
 * display. Text is first read into plain wall-clock fields, then checked as if it were UTC, and
 * only then matched against a zone's offsets to find the real moment. That order matters: the
 * check counts in seconds, and the year must be known to fit before a value becomes a nanosecond
 * TimePoint. The same search serves the computer's own zone and named zones, because it takes the
 * offset lookup as a function. User input that cannot be resolved is an error, while calendar
 * values that cannot be resolved are shown as written.
 */
#include "core/calendar/calendar.hpp"

#include "core/base/text.hpp"

#include <fmt/format.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <memory>
#include <set>

namespace qlm::calendar {

namespace detail {

using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// Reads exactly `digits` ASCII digits at `pos`.
bool digits_at(std::string_view text, std::size_t& pos, std::size_t digits, int& value)
{
    // `pos` moves only on success, so a caller may try another length at the same place. `value`
    // may be left half-built after a failure.
    if (pos + digits > text.size())
        return false;
    value = 0;
    for (std::size_t n = 0; n < digits; ++n) {
        char c = text[pos + n];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    pos += digits;
    return true;
}

// A digit run of 1 or 2 for the month, day, hours and the like, as a strftime reader takes it.
bool short_digits(std::string_view text, std::size_t& pos, int& value)
{
    // Two digits are tried first, so "12" is never read as 1. For "7:" that attempt stops at the
    // colon with `pos` unmoved, and the second one reads 7.
    if (digits_at(text, pos, 2, value))
        return true;
    return digits_at(text, pos, 1, value);
}

// The fields of a clock reading with no zone attached; nothing here says that they form a real
// date or time.
struct Wall {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// The node's clock counts nanoseconds and holds 1677 to 2262; these whole years leave two days at
// either end for the search of a zone's offsets.
constexpr int FIRST_YEAR = 1678;
constexpr int LAST_YEAR = 2261;

bool on_clock(Wall const& wall)
{
    // Ask this before converting to a TimePoint, whose nanosecond count would overflow for years
    // far outside the range.
    return wall.year >= FIRST_YEAR && wall.year <= LAST_YEAR;
}

// "%Y-%m-%d %H:%M" of the wall clock, unconverted.
std::string wall_text(Wall const& wall)
{
    return fmt::format(
        "{:04}-{:02}-{:02} {:02}:{:02}", wall.year, wall.month, wall.day, wall.hour, wall.minute);
}

std::optional<sys_days> civil_day(int year, int month, int day)
{
    std::chrono::year_month_day date {std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
        std::chrono::day(static_cast<unsigned>(day))};
    // Refuses dates such as 2026-02-30 rather than rolling them over into March.
    if (!date.ok())
        return std::nullopt;
    return sys_days(date);
}

// The wall clock as if it were UTC, when it is a time of day on a date. Counted in seconds, which
// hold every year of four digits.
std::optional<sys_seconds> wall_as_utc(Wall const& wall)
{
    // Only upper bounds are needed, as the fields are read from digits and cannot be negative. A
    // leap second written as :60 is refused.
    if (wall.hour > 23 || wall.minute > 59 || wall.second > 59)
        return std::nullopt;
    auto day = civil_day(wall.year, wall.month, wall.day);
    if (!day)
        return std::nullopt;
    return *day + std::chrono::hours(wall.hour) + std::chrono::minutes(wall.minute) + seconds(wall.second);
}

// "%Y-%m-%d", the whole text.
std::optional<Wall> read_date(std::string_view text, std::size_t& pos)
{
    // On success `pos` stands just after the day and the caller decides what may follow; after a
    // failure it may have moved. Month and day may be single digits, so "2026-1-5" is read.
    Wall wall;
    if (!digits_at(text, pos, 4, wall.year) || pos >= text.size() || text[pos++] != '-'
        || !short_digits(text, pos, wall.month) || pos >= text.size() || text[pos++] != '-'
        || !short_digits(text, pos, wall.day))
        return std::nullopt;
    return wall;
}

// The moments at which the zone's clock shows the wall time: none (skipped), one, or two (repeated).
std::vector<time::TimePoint> moments_of_wall(
    time::TimePoint wall, std::function<long(time::TimePoint)> const& offset_at)
{
    // Collects the offsets in force within two days on either side, hour by hour, which takes in
    // both sides of a clock change near the wall time.
    std::set<long> offsets;
    for (int hours = -48; hours <= 48; hours += 1)
        offsets.insert(offset_at(wall + std::chrono::hours(hours)));
    std::set<time::TimePoint> found;
    for (long offset : offsets) {
        auto candidate = wall - seconds(offset);
        // An offset counts only if it really applies at the moment it leads to. Take a zone going
        // from 3600 to 7200 at 01:00 UTC: 02:30 gives candidates 01:30 and 00:30 UTC, and neither
        // has the offset it was made with, so the result is empty. When the zone goes back at
        // 01:00 UTC, both hold and two moments are found.
        if (offset_at(candidate) == offset)
            found.insert(candidate);
    }
    return {found.begin(), found.end()};
}

std::string local_date(time::TimePoint instant, char const* format)
{
    // Adding the local offset makes the UTC calendar arithmetic below yield the local date. At an
    // offset of 3600, 23:30 UTC on the 21st becomes 00:30 on the 22nd.
    auto const shifted = instant + seconds(time::local_offset_seconds(instant));
    std::chrono::year_month_day date {std::chrono::floor<std::chrono::days>(shifted)};
    return fmt::format(fmt::runtime(format), static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
        static_cast<unsigned>(date.day()));
}

// Local midnight at the start of the day after the instant's local date.
std::string local_next_date(time::TimePoint instant, char const* format)
{
    auto const shifted = instant + seconds(time::local_offset_seconds(instant));
    // The day is added after rounding down to whole days, not as 24 hours to the instant, so a day
    // of 23 or 25 hours still leads to the very next date.
    std::chrono::year_month_day date {std::chrono::floor<std::chrono::days>(shifted) + std::chrono::days(1)};
    return fmt::format(fmt::runtime(format), static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
        static_cast<unsigned>(date.day()));
}

std::unique_ptr<icu::TimeZone> iana_zone(std::string_view name)
{
    // ICU would build a custom fixed-offset zone from names of this form; only named zones are
    // wanted here.
    if (name.empty() || name.starts_with("GMT+") || name.starts_with("GMT-"))
        return nullptr;
    auto id = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(id));
    // ICU does not return null for a name it does not know but its "unknown" zone, which behaves
    // like GMT and would pass for a real answer.
    if (!zone || *zone == icu::TimeZone::getUnknown())
        return nullptr;
    icu::UnicodeString got;
    zone->getID(got);
    std::string written;
    got.toUTF8String(written);
    // The zone must carry exactly the name asked for, so a name that ICU altered or replaced is
    // refused.
    if (written != name)
        return nullptr;
    return zone;
}

long zone_offset(icu::TimeZone const& zone, time::TimePoint instant)
{
    auto const millis = std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
    int32_t raw = 0;
    int32_t dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    // `false` says that the time passed in is UTC, not local. ICU gives the standard offset and
    // the daylight saving part separately, in milliseconds: 3,600,000 and 3,600,000 make 7200
    // seconds.
    zone.getOffset(static_cast<UDate>(millis), false, raw, dst, status);
    return U_SUCCESS(status) ? (raw + dst) / 1000 : 0;
}

} // namespace detail

using namespace detail;

Result<LocalMoment> parse_local_time(std::string_view text)
{
    auto const trimmed = text::trim(text);
    std::string copy(trimmed);
    // Lets one reader handle "2026-11-21T14:00" and "2026-11-21 14:00". The RFC 3339 attempt below
    // uses the untouched text.
    for (char& c : copy)
        if (c == 'T')
            c = ' ';
    auto const local = [](time::TimePoint instant) { return time::local_offset_seconds(instant); };
    std::size_t pos = 0;
    auto const date = read_date(copy, pos);
    // Every form begins with the date: one the clock cannot hold is refused whatever follows.
    if (date && !on_clock(*date))
        return failf(ErrorKind::InvalidInput,
            "'{}' is outside the years the app can handle. Write a date from {} to {}.", text, FIRST_YEAR,
            LAST_YEAR);
    // A bare date stands for local midnight and is accepted only if that midnight occurs exactly
    // once. An impossible date such as 2026-02-30 falls through to the general message at the end.
    if (date && pos == copy.size()) {
        if (auto wall = wall_as_utc(*date)) {
            auto moments = moments_of_wall(time::TimePoint(*wall), local);
            if (moments.size() != 1)
                return fail("that date does not exist in this time zone", ErrorKind::InvalidInput);
            return LocalMoment {moments.front(), local(moments.front()), true};
        }
    }
    // Tried before the wall-clock form, so a text with its own offset keeps the instant it names
    // and is not reread as local time.
    if (auto instant = time::parse_rfc3339(trimmed))
        return LocalMoment {*instant, local(*instant), false};
    if (date && pos < copy.size() && copy[pos] == ' ') {
        ++pos;
        Wall wall = *date;
        bool read = short_digits(copy, pos, wall.hour) && pos < copy.size() && copy[pos++] == ':'
            && short_digits(copy, pos, wall.minute);
        // Seconds are optional, but a colon has to be followed by them, and the check after this
        // refuses trailing text.
        if (read && pos < copy.size())
            read = copy[pos++] == ':' && short_digits(copy, pos, wall.second);
        if (read && pos == copy.size()) {
            if (auto as_utc = wall_as_utc(wall)) {
                auto moments = moments_of_wall(time::TimePoint(*as_utc), local);
                if (moments.size() != 1)
                    return fail("that time does not exist in this time zone", ErrorKind::InvalidInput);
                return LocalMoment {moments.front(), local(moments.front()), false};
            }
        }
    }
    return failf(ErrorKind::InvalidInput,
        "'{}' is not a date or time the app understands. Write 2026-11-21 for a day, or 2026-11-21 14:00 for a time.",
        text);
}

std::string ics_utc_time(time::TimePoint instant)
{
    // Rounding down, not toward zero, keeps the time of day positive for instants before 1970 too.
    auto const day = std::chrono::floor<std::chrono::days>(instant);
    std::chrono::year_month_day date {day};
    std::chrono::hh_mm_ss clock {std::chrono::floor<seconds>(instant - day)};
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
        clock.minutes().count(), clock.seconds().count());
}

std::string ics_time_text(std::string_view parameters, std::string_view value)
{
    // Eight bytes are taken as a date: "20261121" becomes "2026-11-21". The characters are not
    // checked to be digits.
    if (value.size() == 8) {
        // Cut only where a cut cannot fall inside a character.
        bool const ascii = std::ranges::all_of(value, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (!ascii)
            return std::string(value);
        return fmt::format("{}-{}-{}", value.substr(0, 4), value.substr(4, 2), value.substr(6, 2));
    }
    std::string_view zone_name;
    bool has_zone = false;
    // Walks the parameters between semicolons and stops at the first TZID, so
    // "VALUE=DATE-TIME;TZID=Europe/Berlin" gives Europe/Berlin.
    for (std::string_view rest = parameters; !has_zone;) {
        auto semicolon = rest.find(';');
        auto parameter = rest.substr(0, semicolon);
        if (parameter.starts_with("TZID=")) {
            zone_name = parameter.substr(5);
            has_zone = true;
        }
        if (semicolon == std::string_view::npos)
            break;
        rest.remove_prefix(semicolon + 1);
    }
    bool const utc = value.ends_with('Z');
    std::string_view digits = value;
    while (digits.ends_with('Z'))
        digits.remove_suffix(1);
    Wall wall;
    std::size_t pos = 0;
    bool read = digits_at(digits, pos, 4, wall.year) && digits_at(digits, pos, 2, wall.month)
        && digits_at(digits, pos, 2, wall.day) && pos < digits.size() && digits[pos++] == 'T'
        && digits_at(digits, pos, 2, wall.hour) && digits_at(digits, pos, 2, wall.minute)
        && digits_at(digits, pos, 2, wall.second) && pos == digits.size();
    auto seconds_as_utc = read ? wall_as_utc(wall) : std::nullopt;
    // A value that is not a full, valid date and time is returned unchanged, so the reader still
    // sees something.
    if (!seconds_as_utc)
        return std::string(value);
    // A time the clock cannot hold is shown as written.
    if (!on_clock(wall))
        return wall_text(wall);
    time::TimePoint const as_utc(*seconds_as_utc);
    // The final Z wins over a TZID: the fields already are UTC and need no search.
    if (utc)
        return time::format_minutes(as_utc, time::Zone::Local);
    if (has_zone) {
        if (auto zone = iana_zone(zone_name)) {
            auto moments
                = moments_of_wall(as_utc, [&](time::TimePoint at) { return zone_offset(*zone, at); });
            // A wall time that the clock change skips or repeats has no single moment, so it is
            // shown unconverted below, like a time with an unknown zone or none.
            if (moments.size() == 1)
                return time::format_minutes(moments.front(), time::Zone::Local);
        }
    }
    return wall_text(wall);
}

std::pair<std::string, bool> event_time_text(json::Value const* value)
{
    // The flag in the result is true only for an all-day value, one with a "date" string. A null
    // pointer, another shape or an unreadable "dateTime" gives an empty text and false.
    if (!value || !value->is_object())
        return {std::string(), false};
    if (auto const* date = value->find("date"); date && date->is_string())
        return {std::string(date->string()), true};
    if (auto const* date_time = value->find("dateTime"); date_time && date_time->is_string()) {
        auto instant = time::parse_rfc3339(date_time->string());
        return {instant ? time::format_minutes(*instant, time::Zone::Local) : std::string(), false};
    }
    return {std::string(), false};
}

} // namespace qlm::calendar
