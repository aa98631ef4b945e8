#include "core/calendar/calendar.hpp"

#include "core/base/encoding.hpp"
#include "core/util/text_pieces.hpp"

#include <fmt/format.h>

#include <map>

namespace qlm::calendar {

namespace detail {
std::string local_date(time::TimePoint instant, char const* format);
std::string local_next_date(time::TimePoint instant, char const* format);
} // namespace detail

std::string ics_escape(std::string_view text)
{
    static constexpr encoding::Escape ESCAPES[] = {{'\\', "\\\\"}, {';', "\\;"}, {',', "\\,"}, {'\n', "\\n"}};
    return encoding::escape_characters(text, ESCAPES);
}

std::string ics_unescape(std::string_view text)
{
    std::string out(text);
    util::replace_all(out, "\\n", "\n");
    util::replace_all(out, "\\,", ",");
    util::replace_all(out, "\\;", ";");
    util::replace_all(out, "\\\\", "\\");
    return out;
}

std::string ics_entry_text(NewEntry const& entry)
{
    std::string out;
    auto line = [&](std::string_view text) {
        out += text;
        out += "\r\n";
    };
    line("BEGIN:VCALENDAR");
    line("VERSION:2.0");
    line("PRODID:-//Quillmere//EN");
    line("BEGIN:VEVENT");
    line("UID:" + entry.uid);
    line("DTSTAMP:" + ics_utc_time(entry.stamp));
    if (entry.all_day) {
        line("DTSTART;VALUE=DATE:" + detail::local_date(entry.start, "{:04}{:02}{:02}"));
        line("DTEND;VALUE=DATE:" + detail::local_next_date(entry.end, "{:04}{:02}{:02}"));
    } else {
        line("DTSTART:" + ics_utc_time(entry.start));
        line("DTEND:" + ics_utc_time(entry.end));
    }
    line("SUMMARY:" + ics_escape(entry.title));
    if (!entry.description.empty())
        line("DESCRIPTION:" + ics_escape(entry.description));
    if (!entry.location.empty())
        line("LOCATION:" + ics_escape(entry.location));
    line("END:VEVENT");
    line("END:VCALENDAR");
    return out;
}

namespace {

struct Property {
    std::string parameters;
    std::string value;
};
using Event = std::map<std::string, Property, std::less<>>;

std::vector<std::string> unfolded_lines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (;;) {
        auto end = text.find('\n', begin);
        auto piece = text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        while (piece.ends_with('\r'))
            piece.remove_suffix(1);
        if ((piece.starts_with(' ') || piece.starts_with('\t')) && !lines.empty())
            lines.back() += piece.substr(1);
        else
            lines.emplace_back(piece);
        if (end == std::string_view::npos)
            return lines;
        begin = end + 1;
    }
}

std::optional<CalendarEntry> entry_of(Event const& event, std::string_view calendar_name)
{
    auto start = event.find("DTSTART");
    if (start == event.end())
        return std::nullopt;
    CalendarEntry entry;
    entry.calendar = std::string(calendar_name);
    entry.start = ics_time_text(start->second.parameters, start->second.value);
    entry.all_day = start->second.parameters.find("VALUE=DATE") != std::string::npos || start->second.value.size() == 8;
    auto end = event.find("DTEND");
    entry.end = end == event.end() ? ics_time_text("", start->second.value)
                                   : ics_time_text(end->second.parameters, end->second.value);
    auto summary = event.find("SUMMARY");
    entry.title = summary == event.end() ? "(no title)" : ics_unescape(summary->second.value);
    auto optional_text = [&](std::string_view name) -> std::optional<std::string> {
        auto found = event.find(name);
        if (found == event.end())
            return std::nullopt;
        auto text = ics_unescape(found->second.value);
        if (text.empty())
            return std::nullopt;
        return text;
    };
    entry.location = optional_text("LOCATION");
    entry.description = optional_text("DESCRIPTION");
    return entry;
}

} // namespace

std::vector<CalendarEntry> parse_ics_events(std::string_view text, std::string_view calendar_name)
{
    std::vector<CalendarEntry> entries;
    std::optional<Event> event;
    // The lines of a component inside the event (an alarm) are not the event's own.
    int nested = 0;
    for (auto const& line : unfolded_lines(text)) {
        if (line == "BEGIN:VEVENT") {
            event.emplace();
            nested = 0;
            continue;
        }
        if (line == "END:VEVENT") {
            if (event)
                if (auto entry = entry_of(*event, calendar_name))
                    entries.push_back(std::move(*entry));
            event.reset();
            continue;
        }
        if (!event)
            continue;
        if (line.starts_with("BEGIN:")) {
            ++nested;
            continue;
        }
        if (line.starts_with("END:") && nested > 0) {
            --nested;
            continue;
        }
        if (nested > 0)
            continue;
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string_view name_part = std::string_view(line).substr(0, colon);
        auto semicolon = name_part.find(';');
        std::string name(name_part.substr(0, semicolon));
        std::string parameters = semicolon == std::string_view::npos ? std::string() : std::string(name_part.substr(semicolon + 1));
        event->try_emplace(std::move(name), Property {std::move(parameters), line.substr(colon + 1)});
    }
    return entries;
}

} // namespace qlm::calendar
