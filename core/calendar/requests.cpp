/*
 * Reads calendar entries and adds new ones over HTTP, speaking Google's JSON interface to accounts
 * of kind "google" and CalDAV to the others. Reading turns two local times into a range, asks the
 * chosen accounts one after another, and merges what came back into one list sorted by start.
 * Adding checks the entry first, settles on a single account, then sends either a PUT of calendar
 * text or a POST of JSON. Both directions share the request options, the size limit on answers and
 * the wording of failures, and the secret is looked up anew for each account. The connection test
 * is an ordinary read narrowed to one account.
 */
#include "core/calendar/calendar.hpp"

#include "core/base/encoding.hpp"
#include "core/base/ids.hpp"
#include "core/base/text.hpp"
#include "core/google/google.hpp"
#include "core/http/http_client.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/util/text_pieces.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qlm::calendar {

namespace detail {
// Both are defined in times.cpp and declared here by hand, so a changed signature there must be
// repeated here or the program no longer links. The format receives year, month and day, in that
// order.
std::string local_date(time::TimePoint instant, char const* format);
std::string local_next_date(time::TimePoint instant, char const* format);
} // namespace detail

namespace {

constexpr char LOG_TARGET[] = "zk_core::calendar";
constexpr std::chrono::seconds DAY {86'400};

// Every calendar request: its own limit, and credentials never carried to another address.
http::Options request_options(std::chrono::milliseconds limit)
{
    http::Options options;
    options.total_timeout = limit;
    // A redirect therefore comes back as a plain 3xx status, which the callers' 200 to 299 check
    // turns into a failure.
    options.follow_redirects = false;
    return options;
}

// Why a request got no answer; an answer whose head ran on is named as what the server sent.
Error no_answer(std::string_view name, std::string_view address, Error const& failure)
{
    if (http::head_too_long(failure))
        return Error::format(ErrorKind::InvalidInput,
            "{} answered the calendar request with a head longer than {} KiB; the rest was not read.", name,
            http::HEAD_LIMIT / 1024);
    // The kind of the transport failure is passed on, so a caller can still tell a timeout from
    // other failures.
    return Error(reach_error(name, address, failure), failure.kind());
}

// The body of a calendar answer, up to ANSWER_LIMIT bytes: past them the rest is not read and the
// request fails. A transfer that breaks off fails as one that got no answer from `address`.
Result<std::string> read_body(http::Stream& answer, std::string_view name, std::string_view address)
{
    std::string body;
    bool over = false;
    auto read = answer.each_block([&](std::string_view block) -> Result<bool> {
        // Tested before the block is appended, so the body never grows past the limit, while an
        // answer of exactly ANSWER_LIMIT bytes still passes. Returning false asks the stream to
        // stop; `over` remembers why, since that stop is this function's own and not a broken
        // transfer.
        over = body.size() + block.size() > ANSWER_LIMIT;
        if (!over)
            body += block;
        return !over;
    });
    if (!read)
        return fail(reach_error(name, address, read.error()), read.error().kind());
    if (over)
        return failf(ErrorKind::InvalidInput,
            "{} answered the calendar request with more than {} MiB; the rest was not read.", name,
            ANSWER_LIMIT / (1024 * 1024));
    return body;
}

// A CalDAV request with the account's basic authentication: the answer with its status in, or why
// none came or the server refused the user.
Result<http::Stream> caldav_open(http::Request request, std::string const& name,
    config::CalendarAccount const& account, std::string const& password)
{
    // Basic authentication joins user and password with a colon and the server splits at the first
    // one, so a password may hold colons.
    request.headers.add(
        "authorization", "Basic " + encoding::base64_encode(fmt::format("{}:{}", account.user, password)));
    auto answer = http::open(request);
    if (!answer)
        return fail(no_answer(name, account.url, answer.error()));
    // Handled here so that reading and adding report a refused login alike; every other status is
    // left to the caller to judge.
    if (answer->status() == 401 || answer->status() == 403)
        return failf(ErrorKind::Permission, "{} refused the user name or password.", name);
    return std::move(*answer);
}

bool is_google(config::CalendarAccount const& account)
{
    // An exact, case-sensitive match. Any other kind is handled as CalDAV throughout.
    return account.kind == "google";
}

std::optional<std::string> google_reason(std::string_view body)
{
    // The body may be empty, cut short or no JSON at all, so each miss gives no reason instead of
    // an error; the status is still reported.
    auto parsed = json::parse(body);
    if (!parsed)
        return std::nullopt;
    auto const& message = (*parsed)["error"]["message"];
    if (!message.is_string())
        return std::nullopt;
    return std::string(message.string());
}

std::string google_failure(int status, std::string_view name, std::string_view body)
{
    // Status 403 for "Work" with an empty body gives "Google answered 403 for Work: no reason
    // given".
    return fmt::format("Google answered {} for {}: {}", status, name, google_reason(body).value_or("no reason given"));
}

void sort_by_start(std::vector<CalendarEntry>& entries)
{
    // Stable, so entries with equal starts keep the order in which they were added, which after a
    // merge is the order of the accounts.
    std::ranges::stable_sort(entries, {}, &CalendarEntry::start);
}

std::string rfc3339_local_seconds(time::TimePoint instant)
{
    // Floored to whole seconds first, so there is no part of a second left to write.
    return time::format_local_rfc3339(std::chrono::floor<std::chrono::seconds>(instant), time::Fraction::Auto);
}

Result<std::vector<CalendarEntry>> read_caldav(std::string const& name, config::CalendarAccount const& account,
    config::Secrets const& secrets, time::TimePoint from, time::TimePoint to, std::chrono::milliseconds limit)
{
    // Looked up before anything is built, so an account without a usable password fails with no
    // request sent.
    auto password = QLM_TRY(account_password(secrets, account.password));
    // The server does the filtering: it returns the calendar data of events that touch the time
    // range. CalDAV wants both ends of that range as UTC in the compact form, such as
    // 20261121T130000Z, which is what ics_utc_time writes.
    auto body = fmt::format("<?xml version=\"1.0\" encoding=\"utf-8\"?><c:calendar-query xmlns:d=\"DAV:\" "
                            "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><c:calendar-data/></d:prop><c:filter>"
                            "<c:comp-filter name=\"VCALENDAR\"><c:comp-filter name=\"VEVENT\"><c:time-range "
                            "start=\"{}\" end=\"{}\"/></c:comp-filter></c:comp-filter></c:filter></c:calendar-query>",
        ics_utc_time(from), ics_utc_time(to));
    http::Request request {.method = "REPORT", .url = account.url, .body = std::move(body), .options = request_options(limit)};
    // Depth 1 makes the query cover the entries inside the calendar collection; the default of 0
    // would address only the collection itself.
    request.headers.add("Depth", "1");
    request.headers.add("content-type", "application/xml; charset=utf-8");
    auto answer = QLM_TRY(caldav_open(std::move(request), name, account, password));
    if (answer.status() < 200 || answer.status() > 299)
        return failf(ErrorKind::Http,
            "{} answered {} to the calendar request. Check that the address is the calendar itself (it usually "
            "ends in a slash).",
            name, answer.status());
    auto text = QLM_TRY(read_body(answer, name, account.url));
    // The answer is not parsed as XML. Undoing the escapes across the whole text is enough for
    // parse_ics_events to find the calendar lines, and the escaped carriage returns are dropped.
    util::replace_all(text, "&#13;", "");
    util::replace_all(text, "&lt;", "<");
    util::replace_all(text, "&gt;", ">");
    util::replace_all(text, "&quot;", "\"");
    // Must come last. An event that contains the literal text "&lt;" arrives as "&amp;lt;" and
    // ends here as "&lt;"; with this step first, the later ones would turn it into "<".
    util::replace_all(text, "&amp;", "&");
    auto entries = parse_ics_events(text, name);
    sort_by_start(entries);
    return entries;
}

Result<std::vector<CalendarEntry>> read_google(std::string const& name, config::CalendarAccount const& account,
    config::Secrets const& secrets, time::TimePoint from, time::TimePoint to, std::chrono::milliseconds limit)
{
    // For a Google account this is a short-lived access token obtained with the stored refresh
    // token, not the stored secret itself.
    auto token = QLM_TRY(account_credential(secrets, account));
    // singleEvents makes Google expand a repeating event into its occurrences, and ordering by
    // startTime is accepted only together with it. The times are percent-encoded because the "+"
    // of an offset such as +01:00 would be read as a space in a query.
    auto url = fmt::format("{}/calendar/v3/calendars/{}/events?singleEvents=true&orderBy=startTime&maxResults=250"
                           "&timeMin={}&timeMax={}",
        google::base_address(google::Service::Api), google_calendar_id(account),
        google::percent_encode(rfc3339_local_seconds(from)), google::percent_encode(rfc3339_local_seconds(to)));
    http::Request request {.method = "GET", .url = std::move(url), .options = request_options(limit)};
    request.headers.add("authorization", "Bearer " + token);
    auto answer = http::open(request);
    if (!answer)
        return fail(no_answer(name, google::API_HOST, answer.error()));
    // Read before the status is looked at, because a refusal carries its reason in the body. If
    // the reading failed too, the status is still the error reported; the read error counts only
    // after a 2xx status.
    auto body = read_body(*answer, name, google::API_HOST);
    if (answer->status() < 200 || answer->status() > 299)
        return fail(google_failure(answer->status(), name, body ? *body : ""), ErrorKind::Http);
    if (!body)
        return fail(std::move(body).error());
    auto parsed = json::parse(*body);
    if (!parsed)
        return std::vector<CalendarEntry> {};
    // An answer without an "items" array counts as a calendar with no entries in the range.
    auto const* items = (*parsed)["items"].as_array();
    if (!items)
        return std::vector<CalendarEntry> {};
    return summarize_events(name, std::vector<json::Value>(items->begin(), items->end()));
}

} // namespace

std::string reach_error(std::string_view name, std::string_view address, Error const& failure)
{
    // Also used when a transfer breaks off in the middle of the body. The timeout is asked for
    // first, then a failed connection, and whatever is left gets the general wording.
    std::string_view reason = failure.is(ErrorKind::Timeout) ? "it did not answer within 30 seconds"
        : http::failed_to_connect(failure)                   ? "nothing answered at that address"
                                                             : "the connection failed";
    return fmt::format("{} could not be reached at {}: {}. Check the address and that this computer is online.", name,
        address, reason);
}

Result<std::string> account_credential(config::Secrets const& secrets, config::CalendarAccount const& account)
{
    // The stored secret means different things: for Google it is a refresh token still to be
    // exchanged, otherwise it is the password to send as it is.
    auto refresh_token = QLM_TRY(account_password(secrets, account.password));
    if (!is_google(account))
        return refresh_token;
    return google::access_token(secrets, refresh_token);
}

Result<std::string> add_entry(EntryRequest const& request, Accounts const& accounts, config::Secrets const& secrets,
    std::chrono::milliseconds limit)
{
    // A title of nothing but white space is refused as well, before any account is chosen or
    // contacted.
    if (text::trim(request.title).empty())
        return fail("The entry needs a title.", ErrorKind::InvalidInput);
    auto start = QLM_TRY(parse_local_time(request.start));
    // The end used when none is given: the same day for an all-day entry, one hour later for a
    // timed one, so 14:00 ends at 15:00.
    time::TimePoint end = start.all_day ? start.instant : start.instant + std::chrono::hours(1);
    if (!text::trim(request.end).empty())
        end = QLM_TRY(parse_local_time(request.end)).instant;
    // An end equal to the start passes, which the all-day default above depends on.
    if (end < start.instant)
        return fail("The end is before the start.", ErrorKind::InvalidInput);
    auto chosen = QLM_TRY(choose_accounts(accounts, request.calendar));
    if (chosen.size() > 1)
        return failf(ErrorKind::InvalidInput, "Say which calendar: {}.", fmt::join(entry_texts(chosen), ", "));
    // front() needs at least one account, so choose_accounts has to fail, not succeed with an
    // empty list, when nothing matches.
    auto const& [id, account] = chosen.front();
    auto const name = account_name(id, account);
    // A lambda because both the CalDAV and the Google branch end with this sentence, and it is
    // called only once the server has accepted the entry.
    auto const answer_text = [&] {
        if (start.all_day)
            return fmt::format("Added '{}' to {}: {}.", request.title, name, detail::local_date(start.instant, "{:04}-{:02}-{:02}"));
        // Only what follows the last space of the end text is shown, so an end written as
        // "2026-11-21 15:00" appears as "15:00".
        auto const end_text = time::format_minutes(end, time::Zone::Local);
        return fmt::format("Added '{}' to {}: {} to {}.", request.title, name,
            time::format_minutes(start.instant, time::Zone::Local), end_text.substr(end_text.rfind(' ') + 1));
    };
    if (!is_google(account)) {
        auto password = QLM_TRY(account_password(secrets, account.password));
        NewEntry entry {ids::new_uuid_v4(), time::now(), start.instant, end, start.all_day, request.title,
            request.description, request.location};
        // The entry becomes a new file inside the collection, so exactly one slash must separate
        // them: "/cal/work" and "/cal/work/" both lead to "/cal/work/", then the uid and ".ics".
        auto address = account.url.ends_with('/') ? account.url : account.url + "/";
        address += entry.uid + ".ics";
        http::Request put {.method = "PUT", .url = std::move(address), .body = ics_entry_text(entry),
            .options = request_options(limit)};
        put.headers.add("content-type", "text/calendar; charset=utf-8");
        // Tells the server to store the entry only if nothing exists at that address, so an
        // existing entry is not overwritten; a conflict comes back as a status outside 200 to 299.
        put.headers.add("If-None-Match", "*");
        // Only the status counts: the answer's body is not read.
        auto answer = QLM_TRY(caldav_open(std::move(put), name, account, password));
        if (answer.status() < 200 || answer.status() > 299)
            return failf(ErrorKind::Http, "{} answered {} when the entry was added.", name, answer.status());
        return answer_text();
    }
    auto token = QLM_TRY(account_credential(secrets, account));
    json::Object body;
    body.insert_or_assign("summary", json::Value(request.title));
    // Google takes either a "date" for whole days or a "dateTime" for moments, and start and end
    // must be of the same sort, so start.all_day decides for both. The end date is exclusive: an
    // entry for 2026-11-21 alone is sent with start 2026-11-21 and end 2026-11-22. Timed ends are
    // sent unchanged.
    auto when = [&](time::TimePoint instant, bool exclusive_end) {
        json::Object time_of;
        if (start.all_day)
            time_of.insert_or_assign("date",
                json::Value(exclusive_end ? detail::local_next_date(instant, "{:04}-{:02}-{:02}")
                                          : detail::local_date(instant, "{:04}-{:02}-{:02}")));
        else
            time_of.insert_or_assign("dateTime", json::Value(rfc3339_local_seconds(instant)));
        return json::Value(std::move(time_of));
    };
    body.insert_or_assign("start", when(start.instant, false));
    body.insert_or_assign("end", when(end, true));
    // Empty optional fields are left out of the body altogether.
    if (!request.description.empty())
        body.insert_or_assign("description", json::Value(request.description));
    if (!request.location.empty())
        body.insert_or_assign("location", json::Value(request.location));
    auto url = fmt::format("{}/calendar/v3/calendars/{}/events", google::base_address(google::Service::Api),
        google_calendar_id(account));
    http::Request post {.method = "POST", .url = std::move(url), .body = json::to_string(json::Value(std::move(body))),
        .options = request_options(limit)};
    post.headers.add("authorization", "Bearer " + token);
    post.headers.add("content-type", "application/json");
    auto answer = http::open(post);
    if (!answer)
        return fail(answer.error());
    if (answer->status() < 200 || answer->status() > 299) {
        // The body is read only on failure, for Google's reason; after a success the status is
        // enough.
        auto reason = read_body(*answer, name, google::API_HOST);
        return fail(google_failure(answer->status(), name, reason ? *reason : ""), ErrorKind::Http);
    }
    return answer_text();
}

Result<std::vector<CalendarEntry>> read_entries(Accounts const& accounts, config::Secrets const& secrets,
    std::string_view from, std::string_view to, std::string_view wanted, std::chrono::milliseconds limit)
{
    auto start = QLM_TRY(parse_local_time(from));
    auto end = QLM_TRY(parse_local_time(to));
    // A bare date means its midnight, which would leave that day out of the range. A `to` of
    // 2026-11-21 therefore reaches 86,400 seconds further, while an end with a time of day is used
    // exactly.
    auto end_instant = end.all_day ? end.instant + DAY : end.instant;
    auto chosen = QLM_TRY(choose_accounts(accounts, wanted));
    std::vector<CalendarEntry> entries;
    std::vector<std::string> failures;
    for (auto const& [id, account] : chosen) {
        auto const name = account_name(id, account);
        // One account's failure is collected and the loop goes on, so a server that is down does
        // not hide the entries of the others.
        auto read = is_google(account) ? read_google(name, account, secrets, start.instant, end_instant, limit)
                                       : read_caldav(name, account, secrets, start.instant, end_instant, limit);
        if (read)
            std::ranges::move(*read, std::back_inserter(entries));
        else
            failures.push_back(fmt::format("{}: {}", name, read.error().message()));
    }
    // Entries from any account outweigh failures, which then go only to the log. The lists are
    // sorted again because they were appended account by account.
    if (!entries.empty()) {
        sort_by_start(entries);
        if (!failures.empty())
            log::warn(LOG_TARGET, "calendar: {}", fmt::join(failures, "; "));
        return entries;
    }
    // With no entries at all, a single failure makes the whole read fail, even if other accounts
    // answered with an empty list; otherwise an unreachable calendar would look like a free one.
    if (!failures.empty())
        return failf(ErrorKind::Network, "{}", fmt::join(failures, " "));
    return entries;
}

Result<json::Value> test_calendar(Accounts const& accounts, config::Secrets const& secrets, std::string_view id,
    std::chrono::milliseconds limit)
{
    auto found = accounts.find(std::string(id));
    if (found == accounts.end())
        return fail("no such calendar", ErrorKind::NotFound);
    // A map of just this account, so that read_entries contacts no other.
    Accounts const one {{found->first, found->second}};
    auto const now = time::now();
    // The bounds go in as local dates, not moments, so read_entries treats them as whole days. Run
    // at noon on 2026-11-21 it asks from 2026-11-21 to 2026-11-28, and the last day is included.
    auto from = detail::local_date(now, "{:04}-{:02}-{:02}");
    auto to = detail::local_date(now + std::chrono::seconds(604'800), "{:04}-{:02}-{:02}");
    // A failed read leaves the function here with its error, so an answer that is returned carries
    // "ok" as true, even with a count of 0.
    auto entries = QLM_TRY(read_entries(one, secrets, from, to, "", limit));
    json::Object answer;
    answer.insert_or_assign("count", json::Value(static_cast<std::uint64_t>(entries.size())));
    answer.insert_or_assign("ok", json::Value(true));
    answer.insert_or_assign("text", json::Value(format_events(entries)));
    return json::Value(std::move(answer));
}

} // namespace qlm::calendar
