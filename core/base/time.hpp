#pragma once

#include "core/base/result.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

// RFC 3339 time texts in UTC, and the short date-and-minute form shown to agents.
namespace qlm::time {

using TimePoint = std::chrono::system_clock::time_point;
static_assert(std::is_same_v<TimePoint::duration, std::chrono::nanoseconds>,
    "time texts keep nanoseconds; the system clock must count them");

// Digits of the fraction of a second. Auto writes the fewest of 0, 3, 6 or 9 that hold the time
// exactly, so a whole second has no fraction at all.
enum class Fraction { Auto, Millis, Micros, Nanos };

// How UTC is written: "Z" or "+00:00".
enum class Offset { Z, Numeric };

// "2025-03-01T09:15:02.481Z". Years outside 0000-9999 cannot occur: the clock spans 1677-2262.
std::string format_rfc3339(TimePoint time, Fraction fraction = Fraction::Auto, Offset offset = Offset::Z);

// Reads "YYYY-MM-DD" 'T', 't' or ' ' "HH:MM:SS", an optional '.' with 1 to 9 digits, and 'Z', 'z'
// or "+HH:MM" / "-HH:MM" (converted to UTC). Refuses dates that do not exist and a leap second.
Result<TimePoint> parse_rfc3339(std::string_view text);

TimePoint now();
std::string now_rfc3339(Fraction fraction = Fraction::Auto, Offset offset = Offset::Z);

// The offset of the computer's time zone from UTC at that moment, in seconds.
long local_offset_seconds(TimePoint time);
// RFC 3339 in the computer's time zone with its numeric offset, "2026-03-05T09:15:02.5+01:00".
std::string format_local_rfc3339(TimePoint time, Fraction fraction = Fraction::Auto);

// "%Y-%m-%d %H:%M" in the computer's time zone or in UTC.
enum class Zone { Local, Utc };
std::string format_minutes(TimePoint time, Zone zone);
std::string now_minutes(Zone zone);

// The offset from UTC at that moment (standard time plus daylight saving) of the IANA zone named
// exactly as the time-zone database spells it; none for a name it does not hold.
std::optional<std::chrono::seconds> zone_offset(std::string_view zone, TimePoint moment);

} // namespace qlm::time
