#include "core/calendar/calendar.hpp"

#include "core/base/text.hpp"
#include "core/config/secret_refs.hpp"
#include "core/google/google.hpp"

#include <fmt/format.h>

namespace qlm::calendar {

std::vector<CalendarEntry> summarize_events(std::string_view calendar_name, std::vector<json::Value> const& items)
{
    std::vector<CalendarEntry> entries;
    entries.reserve(items.size());
    for (auto const& item : items) {
        CalendarEntry entry;
        std::tie(entry.start, entry.all_day) = event_time_text(item.find("start"));
        entry.end = event_time_text(item.find("end")).first;
        auto const* summary = item.find("summary");
        entry.title = summary && summary->is_string() ? std::string(summary->string()) : "(no title)";
        auto text_member = [&](std::string_view name) -> std::optional<std::string> {
            auto const* member = item.find(name);
            if (member && member->is_string())
                return std::string(member->string());
            return std::nullopt;
        };
        entry.location = text_member("location");
        entry.description = text_member("description");
        entry.calendar = std::string(calendar_name);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string entry_line(CalendarEntry const& entry)
{
    std::string line = entry.start;
    if (entry.all_day) {
        line += " (all day)";
    } else if (!entry.end.empty()) {
        auto space = entry.end.rfind(' ');
        line += " to ";
        line += space == std::string::npos ? entry.end : entry.end.substr(space + 1);
    }
    line += " — ";
    line += entry.title;
    if (entry.location)
        line += " @ " + *entry.location;
    if (entry.description) {
        line += " — ";
        line += text::first_chars(*entry.description, 200);
    }
    line += fmt::format(" [{}]", entry.calendar);
    return line;
}

std::string format_events(std::vector<CalendarEntry> const& entries)
{
    if (entries.empty())
        return "No entries in that time.";
    std::string text;
    for (auto const& entry : entries) {
        if (!text.empty())
            text += '\n';
        text += entry_line(entry);
    }
    return text;
}

std::string account_name(std::string const& id, config::CalendarAccount const& account)
{
    return account.label ? *account.label : id;
}

Result<ChosenAccounts> choose_accounts(Accounts const& accounts, std::string_view name)
{
    ChosenAccounts enabled;
    for (auto const& [id, account] : accounts)
        if (account.enabled)
            enabled.emplace_back(id, account);
    if (enabled.empty())
        return fail("No calendar is connected yet. Connect one under Settings › Calendar.", ErrorKind::NotFound);
    auto const trimmed = text::trim(name);
    if (trimmed.empty())
        return enabled;
    auto const wanted = text::to_lower(trimmed);
    ChosenAccounts matching;
    for (auto& entry : enabled) {
        auto const& [id, account] = entry;
        if ((account.label && text::to_lower(*account.label) == wanted) || text::to_lower(id) == wanted)
            matching.push_back(entry);
    }
    if (!matching.empty())
        return matching;
    std::vector<std::string> names;
    for (auto const& [id, account] : accounts)
        names.push_back(account_name(id, account));
    return failf(ErrorKind::NotFound, "No calendar is called '{}'. The calendars connected are: {}.", name,
        fmt::join(names, ", "));
}

std::vector<std::string> entry_texts(ChosenAccounts const& accounts)
{
    std::vector<std::string> names;
    for (auto const& [id, account] : accounts)
        names.push_back(account_name(id, account));
    return names;
}

Result<std::string> account_password(config::Secrets const& secrets, std::string_view password)
{
    if (!password.starts_with(config::SECRET_REF_PREFIX))
        return std::string(password);
    // The node's own credentials resolve to nothing, so they never reach a calendar server.
    auto resolved = config::resolve_secret_ref(secrets, password);
    if (resolved.empty())
        return fail("The calendar's password is not stored on this computer. Open Settings › Calendar and enter it again.",
            ErrorKind::NotFound);
    return resolved;
}

std::string google_calendar_id(config::CalendarAccount const& account)
{
    auto const trimmed = text::trim(account.calendar);
    return google::percent_encode(trimmed.empty() ? std::string_view("primary") : trimmed);
}

} // namespace qlm::calendar
