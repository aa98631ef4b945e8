#include "core/store/store.hpp"

namespace qlm::store {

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
    auto parsed = time::parse_rfc3339(text);
    return parsed ? time_text(*parsed) : std::string(text);
}

} // namespace qlm::store
