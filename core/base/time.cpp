/*
 * Turns clock times into RFC 3339 or minute-precision text and parses RFC 3339 back. Formatting
 * splits a nanosecond count into day, second and fraction. Parsing walks the text once with a
 * cursor that stops at the first mismatch, then checks the date and clock ranges, shifts by the
 * offset to UTC and tests that the result fits before building it. The local RFC 3339 form reuses
 * the UTC formatter on a time already shifted by the zone's offset.
 */
#include "core/base/time.hpp"

#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace qlm::time {

using namespace std::chrono;

namespace {

constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;

// The coarser width is tested first, since a multiple of a million is also a multiple of a
// thousand: 481'000'000 gives 3, 481'500'000 gives 6 and 481'500'001 gives 9.
int auto_fraction_digits(std::int64_t nanos)
{
    if (nanos == 0)
        return 0;
    if (nanos % 1'000'000 == 0)
        return 3;
    if (nanos % 1'000 == 0)
        return 6;
    return 9;
}

} // namespace

std::string format_rfc3339(TimePoint time, Fraction fraction, Offset offset)
{
    // floor rounds toward the past, so a time before 1970 still gets a time of day from 00:00:00
    // up: one nanosecond before the epoch is 23:59:59.999999999 on 1969-12-31. A plain cast would
    // round toward zero and leave negative parts.
    auto day = floor<days>(time);
    year_month_day date { day };
    hh_mm_ss clock { floor<seconds>(time - day) };
    auto nanos = (time - floor<seconds>(time)).count();

    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
        clock.minutes().count(), clock.seconds().count());

    // With 0 digits none of the branches after the switch matches, so no dot is written either.
    int digits = 9;
    switch (fraction) {
    case Fraction::Auto: digits = auto_fraction_digits(nanos); break;
    case Fraction::Millis: digits = 3; break;
    case Fraction::Micros: digits = 6; break;
    case Fraction::Nanos: digits = 9; break;
    }
    // Fixed widths cut the finer digits off; they never round up into the next second.
    if (digits == 3)
        text += fmt::format(".{:03}", nanos / 1'000'000);
    else if (digits == 6)
        text += fmt::format(".{:06}", nanos / 1'000);
    else if (digits == 9)
        text += fmt::format(".{:09}", nanos);
    text += offset == Offset::Z ? "Z" : "+00:00";
    return text;
}

namespace {

class Reader {
public:
    explicit Reader(std::string_view text)
        : m_text(text)
    {
    }

    bool at_end() const { return m_position == m_text.size(); }
    // '\0' at the end, which no rule accepts.
    char peek() const { return at_end() ? '\0' : m_text[m_position]; }
    void skip() { ++m_position; }

    bool is_digit() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

    // Takes exactly count digits, so "7" fails where two are due. On failure the cursor rests on
    // the offending character, which is the offset that problem reports.
    Result<int> digits(std::size_t count, std::string_view what)
    {
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!is_digit())
                return problem(fmt::format("expected the digits of the {}", what));
            value = value * 10 + (peek() - '0');
            skip();
        }
        return value;
    }

    Result<> expect(char c)
    {
        if (peek() != c)
            return problem(fmt::format("expected '{}'", c));
        skip();
        return {};
    }

    std::unexpected<Error> problem(std::string_view what) const
    {
        return failf(ErrorKind::Parse, "invalid RFC 3339 time: {} at offset {}", what, m_position);
    }

private:
    std::string_view m_text;
    std::size_t m_position = 0;
};

std::unexpected<Error> out_of_range(std::string_view what)
{
    return failf(ErrorKind::Parse, "invalid RFC 3339 time: {}", what);
}

} // namespace

Result<TimePoint> parse_rfc3339(std::string_view text)
{
    Reader reader(text);
    int year = QLM_TRY(reader.digits(4, "year"));
    QLM_TRY(reader.expect('-'));
    int month = QLM_TRY(reader.digits(2, "month"));
    QLM_TRY(reader.expect('-'));
    int day = QLM_TRY(reader.digits(2, "day"));
    char separator = reader.peek();
    if (separator != 'T' && separator != 't' && separator != ' ')
        return reader.problem("expected 'T' between date and time");
    reader.skip();
    int hour = QLM_TRY(reader.digits(2, "hour"));
    QLM_TRY(reader.expect(':'));
    int minute = QLM_TRY(reader.digits(2, "minute"));
    QLM_TRY(reader.expect(':'));
    int second = QLM_TRY(reader.digits(2, "second"));

    std::int64_t nanos = 0;
    if (reader.peek() == '.') {
        reader.skip();
        int count = 0;
        for (; reader.is_digit(); ++count) {
            // Tested before the digit is added: a tenth digit is refused, not rounded, and nanos
            // stays below one second.
            if (count == 9)
                return reader.problem("more than 9 fraction digits");
            nanos = nanos * 10 + (reader.peek() - '0');
            reader.skip();
        }
        if (count == 0)
            return reader.problem("expected fraction digits");
        // Scales the digits read to nanoseconds: "5" is one digit, so eight multiplications make
        // 500'000'000; "481" takes six.
        for (int i = count; i < 9; ++i)
            nanos *= 10;
    }

    int offset_minutes = 0;
    char sign = reader.peek();
    if (sign == 'Z' || sign == 'z') {
        reader.skip();
    } else if (sign == '+' || sign == '-') {
        reader.skip();
        int offset_hour = QLM_TRY(reader.digits(2, "offset hours"));
        QLM_TRY(reader.expect(':'));
        int offset_minute = QLM_TRY(reader.digits(2, "offset minutes"));
        if (offset_hour > 23 || offset_minute > 59)
            return out_of_range("offset out of range");
        // The sign covers both parts: "-03:30" gives -(3 * 60 + 30) = -210.
        offset_minutes = (offset_hour * 60 + offset_minute) * (sign == '-' ? -1 : 1);
    } else {
        return reader.problem("expected 'Z' or an offset");
    }
    if (!reader.at_end())
        return reader.problem("unexpected text after the time");

    year_month_day date { std::chrono::year { year }, std::chrono::month { static_cast<unsigned>(month) },
        std::chrono::day { static_cast<unsigned>(day) } };
    // year_month_day stores what it is given without normalising, so 2025-02-29 gets this far;
    // unchecked, sys_days would turn it into 1 March.
    if (!date.ok())
        return out_of_range("no such date");
    if (hour > 23 || minute > 59 || second > 59)
        return out_of_range("time of day out of range");

    // Whole seconds first: years near 0000 or 9999 do not fit the clock's nanosecond count.
    std::int64_t whole = sys_days { date }.time_since_epoch() / seconds { 1 } + hour * 3600 + minute * 60
        + second - std::int64_t { offset_minutes } * 60;
    constexpr std::int64_t max_nanos = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min_nanos = std::numeric_limits<std::int64_t>::min();
    // The limits are divided rather than whole multiplied, so the test itself cannot overflow.
    // nanos comes off the upper limit because it is added below; at the lower limit adding it only
    // moves the sum up. The offset is already taken off whole: 09:15:00+01:00 counts as 08:15:00
    // UTC.
    if (whole > (max_nanos - nanos) / NANOS_PER_SECOND || whole < min_nanos / NANOS_PER_SECOND)
        return out_of_range("outside the years the clock can hold");
    return TimePoint { nanoseconds { whole * NANOS_PER_SECOND + nanos } };
}

TimePoint now()
{
    return std::chrono::system_clock::now();
}

std::string now_rfc3339(Fraction fraction, Offset offset)
{
    return format_rfc3339(now(), fraction, offset);
}

std::string format_minutes(TimePoint time, Zone zone)
{
    // Rounding down matters before 1970: half a second before the epoch is second -1, hence 23:59
    // of the day before in UTC, not 00:00.
    auto seconds_since_epoch = floor<seconds>(time).time_since_epoch().count();
    std::time_t clock_time = static_cast<std::time_t>(seconds_since_epoch);
    std::tm parts {};
    if (zone == Zone::Local)
        localtime_r(&clock_time, &parts);
    else
        gmtime_r(&clock_time, &parts);
    char buffer[64];
    std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &parts);
    return std::string(buffer, length);
}

long local_offset_seconds(TimePoint time)
{
    auto const clock_time = static_cast<std::time_t>(floor<seconds>(time).time_since_epoch().count());
    std::tm local {};
    localtime_r(&clock_time, &local);
    return local.tm_gmtoff;
}

std::string format_local_rfc3339(TimePoint time, Fraction fraction)
{
    long const offset = local_offset_seconds(time);
    // The wall clock of the offset, written as if it were UTC; only its "Z" is replaced.
    auto text = format_rfc3339(time + seconds(offset), fraction, Offset::Z);
    text.pop_back();
    // The sign is taken off before dividing, since / and % on a negative value would give both
    // parts a minus: -12600 becomes 210 minutes, written "-03:30".
    long const minutes = (offset < 0 ? -offset : offset) / 60;
    return text + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string now_minutes(Zone zone)
{
    return format_minutes(now(), zone);
}

std::optional<std::chrono::seconds> zone_offset(std::string_view zone, TimePoint moment)
{
    auto const id = icu::UnicodeString::fromUTF8(icu::StringPiece(zone.data(), static_cast<std::int32_t>(zone.size())));
    std::unique_ptr<icu::TimeZone> found(icu::TimeZone::createTimeZone(id));
    icu::UnicodeString canonical;
    UBool system = false;
    UErrorCode status = U_ZERO_ERROR;
    // createTimeZone returns an unknown zone rather than null for a name it cannot read, and it
    // also accepts custom ids such as "GMT+3". The system flag is what tells a database name from
    // those.
    icu::TimeZone::getCanonicalID(id, canonical, system, status);
    if (!found || U_FAILURE(status) || !system)
        return std::nullopt;
    auto const millis = static_cast<UDate>(
        std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count());
    std::int32_t raw = 0;
    std::int32_t dst = 0;
    // false says that millis counts in UTC, not in local wall time. raw and dst come back in
    // milliseconds: a zone one hour ahead, in summer time, gives 3'600'000 + 3'600'000, returned
    // as 7200 seconds.
    found->getOffset(millis, false, raw, dst, status);
    if (U_FAILURE(status))
        return std::nullopt;
    return std::chrono::seconds((raw + dst) / 1000);
}

} // namespace qlm::time
