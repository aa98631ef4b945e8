#include "core/store/store.hpp"

#include "core/json/json_time.hpp"

#include <chrono>

namespace qlm::store {
namespace {

bool digits_at(std::string_view text, std::size_t from, std::size_t count)
{
    for (std::size_t i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// Whether the text has the exact shape of the store's form: rewriting it would give the same text
// when it is a real time, and leave it as it is when it is not. Most texts that reach the store are
// in this form already, and this is far cheaper than reading and writing them again.
bool has_store_shape(std::string_view text)
{
    constexpr std::string_view OFFSET = "+00:00";
    constexpr std::size_t WHOLE = 19; // "2025-03-01T09:15:02"
    if (text.size() < WHOLE + OFFSET.size() || !text.ends_with(OFFSET))
        return false;
    if (!digits_at(text, 0, 4) || text[4] != '-' || !digits_at(text, 5, 2) || text[7] != '-'
        || !digits_at(text, 8, 2) || text[10] != 'T' || !digits_at(text, 11, 2) || text[13] != ':'
        || !digits_at(text, 14, 2) || text[16] != ':' || !digits_at(text, 17, 2))
        return false;
    std::size_t fraction = text.size() - OFFSET.size() - WHOLE;
    if (fraction == 0)
        return true;
    // The fewest of 3, 6 or 9 digits that hold the value: the last three are not all zero.
    std::size_t digits = fraction - 1;
    if (text[WHOLE] != '.' || (digits != 3 && digits != 6 && digits != 9)
        || !digits_at(text, WHOLE + 1, digits))
        return false;
    return text.substr(WHOLE + 1 + digits - 3, 3) != "000";
}

int number_at(std::string_view text, std::size_t from, std::size_t count)
{
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

// Years well inside those the clock holds (about 1678 to 2262).
constexpr int PLAIN_YEARS_FROM = 1700;
constexpr int PLAIN_YEARS_TO = 2200;

// Whether a text of the store's shape names a real time within the usual ranges, so that reading
// and writing it again changes nothing but its offset.
bool is_plain_time(std::string_view text)
{
    using namespace std::chrono;
    int const year_number = number_at(text, 0, 4);
    if (year_number < PLAIN_YEARS_FROM || year_number > PLAIN_YEARS_TO)
        return false;
    year_month_day const date {year(year_number), month(static_cast<unsigned>(number_at(text, 5, 2))),
        day(static_cast<unsigned>(number_at(text, 8, 2)))};
    return date.ok() && number_at(text, 11, 2) < 24 && number_at(text, 14, 2) < 60
        && number_at(text, 17, 2) < 60;
}

} // namespace

std::string time_text(time::TimePoint time)
{
    return time::format_rfc3339(time, time::Fraction::Auto, time::Offset::Numeric);
}

time::TimePoint parse_time(std::string_view text)
{
    auto parsed = time::parse_rfc3339(text);
    return parsed ? *parsed : time::TimePoint {};
}

std::string normalize_time(std::string_view text)
{
    if (has_store_shape(text))
        return std::string(text);
    auto parsed = time::parse_rfc3339(text);
    return parsed ? time_text(*parsed) : std::string(text);
}

void append_json_time(std::string& out, std::string_view text)
{
    constexpr std::size_t OFFSET = 6; // "+00:00"
    if (has_store_shape(text) && is_plain_time(text)) {
        out.append(text.substr(0, text.size() - OFFSET));
        out += 'Z';
        return;
    }
    json::append_date_time(out, parse_time(text));
}

} // namespace qlm::store
