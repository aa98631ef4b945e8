#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// The date-time text of the records: UTC as YYYY-MM-DDTHH:MM:SS, then a fraction of 3, 6 or 9
// digits unless the time falls on a whole second, then Z. A year outside 0 to 9999 carries its
// sign and at least four digits.
namespace qlm::json {

// `nanos` may reach 1,999,999,999: a time within a leap second, written as second 60.
void append_date_time(std::string& out, std::int64_t unix_seconds, std::uint32_t nanos);

template <typename Duration>
void append_date_time(std::string& out, std::chrono::sys_time<Duration> time)
{
    auto since = std::chrono::floor<std::chrono::nanoseconds>(time).time_since_epoch();
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    append_date_time(out, seconds.count(), static_cast<std::uint32_t>((since - seconds).count()));
}

template <typename Duration>
std::string date_time_text(std::chrono::sys_time<Duration> time)
{
    std::string out;
    append_date_time(out, time);
    return out;
}

} // namespace qlm::json
