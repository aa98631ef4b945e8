#pragma once

#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/config/mail_settings.hpp"
#include "core/config/secrets.hpp"
#include "core/json/json_value.hpp"

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The person's calendars: CalDAV servers (our own iCalendar reader and writer) and Google
// Calendar; the times agents write, read in the computer's time zone.
namespace qlm::calendar {

struct CalendarEntry {
    std::string calendar;
    std::string title;
    std::string start;
    std::string end;
    std::optional<std::string> location;
    std::optional<std::string> description;
    bool all_day = false;

    friend bool operator==(CalendarEntry const&, CalendarEntry const&) = default;
};

// A moment with the computer's offset at it; two compare by the moment alone.
struct LocalMoment {
    time::TimePoint instant;
    long offset_seconds = 0;
    bool all_day = false;
};

using Accounts = std::map<std::string, config::CalendarAccount>;
using ChosenAccounts = std::vector<std::pair<std::string, config::CalendarAccount>>;

// Each calendar request gives up after this long.
inline constexpr std::chrono::milliseconds REQUEST_LIMIT {30'000};
// The most of a calendar answer that is read; past it the request fails and the rest is not read.
inline constexpr std::size_t ANSWER_LIMIT = 32 * 1024 * 1024;

Result<ChosenAccounts> choose_accounts(Accounts const& accounts, std::string_view name);
std::vector<std::string> entry_texts(ChosenAccounts const& accounts);
// The label when there is one, else the id.
std::string account_name(std::string const& id, config::CalendarAccount const& account);
Result<std::string> account_password(config::Secrets const& secrets, std::string_view password);
std::string google_calendar_id(config::CalendarAccount const& account);

Result<LocalMoment> parse_local_time(std::string_view text);
std::string ics_utc_time(time::TimePoint instant);
std::string ics_escape(std::string_view text);
std::string ics_unescape(std::string_view text);

struct NewEntry {
    std::string uid;
    time::TimePoint stamp;
    time::TimePoint start;
    time::TimePoint end;
    bool all_day = false;
    std::string title;
    std::string description;
    std::string location;
};
std::string ics_entry_text(NewEntry const& entry);
std::vector<CalendarEntry> parse_ics_events(std::string_view text, std::string_view calendar_name);
std::string ics_time_text(std::string_view parameters, std::string_view value);

// Display text and whole-day flag of a Google event's "start" or "end".
std::pair<std::string, bool> event_time_text(json::Value const* value);
std::vector<CalendarEntry> summarize_events(std::string_view calendar_name, std::vector<json::Value> const& items);

std::string entry_line(CalendarEntry const& entry);
std::string format_events(std::vector<CalendarEntry> const& entries);

// "{} could not be reached at {}: {}. ..." for a request that got no answer.
std::string reach_error(std::string_view name, std::string_view address, Error const& failure);

// The access token of a Google calendar from its stored refresh token.
Result<std::string> account_credential(config::Secrets const& secrets, config::CalendarAccount const& account);

struct EntryRequest {
    std::string calendar;
    std::string title;
    std::string start;
    std::string end;
    std::string description;
    std::string location;
};
// "Added '{}' to {}: {}{}." or why not.
Result<std::string> add_entry(EntryRequest const& request, Accounts const& accounts, config::Secrets const& secrets,
    std::chrono::milliseconds limit = REQUEST_LIMIT);

// The entries of the chosen calendars between the two times, sorted by start.
Result<std::vector<CalendarEntry>> read_entries(Accounts const& accounts, config::Secrets const& secrets,
    std::string_view from, std::string_view to, std::string_view wanted, std::chrono::milliseconds limit = REQUEST_LIMIT);

// The answer of a calendar account's test: {ok, count, text} for today and the next seven days.
Result<json::Value> test_calendar(Accounts const& accounts, config::Secrets const& secrets, std::string_view id,
    std::chrono::milliseconds limit = REQUEST_LIMIT);

} // namespace qlm::calendar
