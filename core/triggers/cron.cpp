/*
 * Tests whether a five-field schedule matches a moment in local time. The expression is split into
 * fields, each field into comma-separated parts, and each part is tested against one number of the
 * local clock. One matching part is enough for a field, but all five fields must match, day of
 * month and day of week included. Nothing is remembered between calls, so firing once per minute
 * is left to the caller.
 */
#include "core/triggers/triggers.hpp"

#include "core/util/numbers.hpp"
#include "core/util/text_pieces.hpp"

#include <array>
#include <chrono>
#include <ctime>
#include <optional>

namespace qlm::triggers {

namespace {

std::optional<std::int64_t> number(std::string_view text)
{
    return util::parse_i64_opt(text);
}

// One part of a field: a range text, optionally "/" and a step. A step of 0 or less matches
// nothing, and bounds far apart are compared without overflowing.
bool part_matches(std::string_view part, std::int64_t value)
{
    std::int64_t step = 1;
    std::string_view range = part;
    if (auto const slash = part.find('/'); slash != std::string_view::npos) {
        range = part.substr(0, slash);
        step = number(part.substr(slash + 1)).value_or(1);
    }
    std::int64_t low = 0;
    std::int64_t high = 0;
    // 59 is the largest value any of the five fields is tested with, so one upper end serves them
    // all.
    if (range == "*") {
        high = 59;
    } else if (auto const dash = range.find('-'); dash != std::string_view::npos) {
        low = number(range.substr(0, dash)).value_or(0);
        high = number(range.substr(dash + 1)).value_or(0);
    } else {
        auto const single = number(range);
        if (!single)
            return false;
        // Without a step a single number means itself. With one it opens a range: "5/15" runs from
        // 5 to 59 and matches 5, 20, 35 and 50.
        if (step == 1)
            return value == *single;
        low = *single;
        high = 59;
    }
    // Refusing a step of 0 here also keeps the remainder below from dividing by zero.
    if (step <= 0 || value < low || value > high)
        return false;
    std::int64_t offset = 0;
    if (__builtin_sub_overflow(value, low, &offset))
        return false;
    // Steps count from the low end: "10-30/5" matches 20 (offset 10) but not 22 (offset 12,
    // remainder 2).
    return offset % step == 0;
}

bool field_matches(std::string_view field, std::int64_t value)
{
    std::size_t start = 0;
    while (true) {
        auto const comma = field.find(',', start);
        // After the last comma the length is npos minus start, which substr cuts down to the end
        // of the field.
        if (part_matches(field.substr(start, comma - start), value))
            return true;
        if (comma == std::string_view::npos)
            return false;
        start = comma + 1;
    }
}

} // namespace

bool cron_matches(std::string_view expression, time::TimePoint time)
{
    auto const fields = util::words(expression);
    if (fields.size() != 5)
        return false;
    auto const seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
    auto const clock_time = static_cast<std::time_t>(seconds);
    std::tm local {};
    if (localtime_r(&clock_time, &local) == nullptr)
        return false;
    // In the order of the fields. tm_mon counts from 0, hence the 1 added; tm_wday is 0 for
    // Sunday.
    std::array<std::int64_t, 5> const values {
        local.tm_min, local.tm_hour, local.tm_mday, local.tm_mon + 1, local.tm_wday};
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!field_matches(fields[i], values[i]))
            return false;
    return true;
}

} // namespace qlm::triggers
