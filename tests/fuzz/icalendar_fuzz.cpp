// Feeds iCalendar text as a CalDAV server answers it, and time texts as servers and models write
// them: nothing may crash, text that is valid UTF-8 gives entries that are, and an entry the node
// writes, with the input's texts, reads back with those texts and its start.
#include "core/base/text.hpp"
#include "core/calendar/calendar.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <cstdlib>
#include <ctime>

namespace {

using namespace qlm;

std::size_t count_of(std::string_view text, std::string_view piece)
{
    std::size_t count = 0;
    for (auto at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1))
        ++count;
    return count;
}

void read_calendar(std::string_view input, bool valid)
{
    auto const entries = calendar::parse_ics_events(input, "Fuzz");
    fuzz::check(entries.size() <= count_of(input, "END:VEVENT"), "each entry ends with an END:VEVENT");
    for (auto const& entry : entries) {
        fuzz::check(entry.calendar == "Fuzz", "an entry is of the calendar read");
        if (valid)
            fuzz::check(text::is_valid_utf8(entry.title) && text::is_valid_utf8(entry.start)
                    && text::is_valid_utf8(entry.end) && text::is_valid_utf8(entry.location.value_or(""))
                    && text::is_valid_utf8(entry.description.value_or("")),
                "an entry of valid text is valid text");
    }
    // Written back only to run the writer over what was read; its text is not checked.
    (void)calendar::format_events(entries);
}

// The first line as a time's parameters, the rest as its value.
void read_times(std::string_view input, bool valid)
{
    auto const cut = input.find('\n');
    auto const shown = calendar::ics_time_text(
        input.substr(0, cut), cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1));
    fuzz::check(!valid || text::is_valid_utf8(shown), "a time of valid text is shown as valid text");
    auto const local = calendar::parse_local_time(input);
    if (!local)
        fuzz::check(!valid || text::is_valid_utf8(local.error().message()), "a refusal of valid text is valid text");
    else
        // Run only to be sure any time read can be written; the text is not checked.
        (void)calendar::ics_utc_time(local->instant);
}

// What ics_escape writes reads back as itself, but for a backslash before an "n", which the reader
// takes for a line break, and a carriage return, which the writer leaves as it is.
bool writes_back(std::string_view text)
{
    return text.find('\r') == std::string_view::npos && text.find("\\n") == std::string_view::npos;
}

// The input cut at its first two NULs into a title, a description and a location; the start is
// its first bytes as seconds after 2026.
void write_and_read(std::string_view input)
{
    auto const first = input.find('\0');
    auto const second = first == std::string_view::npos ? first : input.find('\0', first + 1);
    calendar::NewEntry entry;
    entry.uid = "fuzz-entry";
    entry.title = std::string(input.substr(0, first));
    if (first != std::string_view::npos)
        entry.description = std::string(input.substr(first + 1, second == std::string_view::npos ? second : second - first - 1));
    if (second != std::string_view::npos)
        entry.location = std::string(input.substr(second + 1));
    if (!writes_back(entry.title) || !writes_back(entry.description) || !writes_back(entry.location))
        return;
    std::uint32_t offset = 0;
    for (std::size_t i = 0; i < 4 && i < input.size(); ++i)
        offset = offset << 8 | static_cast<unsigned char>(input[i]);
    entry.stamp = time::TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1));
    entry.start = entry.stamp + std::chrono::seconds(offset);
    entry.end = entry.start + std::chrono::hours(1);
    entry.all_day = offset % 2 == 1;

    auto const read = calendar::parse_ics_events(calendar::ics_entry_text(entry), "Fuzz");
    fuzz::check(read.size() == 1, "a written entry reads as one entry");
    auto const& back = read.front();
    fuzz::check(back.title == entry.title, "a written title reads back");
    fuzz::check(back.description.value_or("") == entry.description, "a written description reads back");
    fuzz::check(back.location.value_or("") == entry.location, "a written location reads back");
    fuzz::check(back.all_day == entry.all_day, "a written entry keeps its kind");
    if (!entry.all_day)
        fuzz::check(back.start == time::format_minutes(entry.start, time::Zone::Local), "a written start reads back");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A zone with daylight saving, so that repeated and skipped hours are met.
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const input = fuzz::text_of(data, size);
    bool const valid = text::is_valid_utf8(input);
    read_calendar(input, valid);
    read_times(input, valid);
    write_and_read(input);
    return 0;
}
