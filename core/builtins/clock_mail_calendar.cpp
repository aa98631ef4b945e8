/*
 * Answers the clock, calendar and mail tools as plain text. Arguments are taken from the JSON
 * input, the calendar and email modules do the work with the accounts and secrets of the context,
 * and their results are formatted into an Output. A failure of one of those calls is returned to
 * the caller instead of an answer. The mail tools share one lookup of an enabled account, which
 * has to succeed before the mail module is called.
 */
#include "core/builtins/detail.hpp"

#include "core/calendar/calendar.hpp"
#include "core/email/email.hpp"

#include <fmt/format.h>

namespace qlm::builtins::detail {

namespace {

Output answer(std::string text)
{
    return Output {std::move(text), std::nullopt};
}

// The copy of an enabled account of that id, byte for byte.
Result<config::EmailAccount> email_account(BuiltinContext const& context, std::string_view id)
{
    // A disabled account is treated like an unknown id: both end in the NotFound below.
    if (auto found = context.email.find(std::string(id));
        found != context.email.end() && found->second.enabled)
        return found->second;
    // The message lists every configured id, disabled ones included, in the order of the map.
    std::vector<std::string> ids;
    for (auto const& [account_id, account] : context.email)
        ids.push_back(account_id);
    return failf(
        ErrorKind::NotFound, "no enabled email account '{}'; accounts: {}", id, fmt::join(ids, ", "));
}

// A missing or empty folder argument means the inbox.
std::string folder_of(json::Value const& input)
{
    auto folder = arg_text(input, "folder");
    return folder.empty() ? "INBOX" : folder;
}

} // namespace

// Both lines are made from the one instant passed in, so they can't disagree about the moment.
std::string clock_text(time::TimePoint now)
{
    return fmt::format("utc: {}\nlocal: {}",
        time::format_rfc3339(now, time::Fraction::Auto, time::Offset::Numeric),
        time::format_local_rfc3339(now));
}

// The time of day is answered before the context is looked at, so it works without one. Adding an
// entry and reading entries need the calendars and secrets.
Result<Output> run_time_tool(BuiltinContext const* context, TimeTool tool, json::Value const& input)
{
    if (tool == TimeTool::now)
        return answer(clock_text(time::now()));
    // Stands in for a null context, so the code below reads one reference in both cases and simply
    // finds no calendars.
    static BuiltinContext const empty;
    auto const& shared = context ? *context : empty;
    if (tool == TimeTool::calendar_add) {
        calendar::EntryRequest request {arg_text(input, "calendar"), arg_text(input, "title"),
            arg_text(input, "start"), arg_text(input, "end"), arg_text(input, "description"),
            arg_text(input, "location")};
        return answer(QLM_TRY(calendar::add_entry(request, shared.calendars, shared.secrets)));
    }
    auto entries = QLM_TRY(calendar::read_entries(shared.calendars, shared.secrets, arg_text(input, "from"),
        arg_text(input, "to"), arg_text(input, "calendar")));
    return answer(calendar::format_events(entries));
}

Result<Output> run_email_tool(BuiltinContext const* context, MailTool tool, json::Value const& input)
{
    static BuiltinContext const empty;
    auto const& shared = context ? *context : empty;
    auto account = QLM_TRY(email_account(shared, arg_text(input, "account")));
    if (tool == MailTool::list) {
        auto summaries = QLM_TRY(email::list_messages(shared.secrets, account, folder_of(input),
            static_cast<std::size_t>(arg_whole(input, "limit", 20)), arg_bool(input, "unseen_only", false)));
        return answer(fmt::format("{}", fmt::join(email::summary_lines(summaries), "\n")));
    }
    if (tool == MailTool::read) {
        auto const uid = static_cast<std::uint32_t>(arg_whole(input, "uid", 0));
        auto const* mark = input.find("mark_seen");
        // Only a JSON false turns marking off. A missing key, null, 0 or the string "false" all
        // leave it on.
        bool const mark_seen = !(mark && mark->is_bool() && !mark->bool_value());
        auto message
            = QLM_TRY(email::read_message(shared.secrets, account, folder_of(input), uid, mark_seen));
        auto attachments = message.attachments.empty()
            ? std::string("none")
            : fmt::format("{}", fmt::join(message.attachments, ", "));
        return answer(fmt::format("From: {}\nTo: {}\nDate: {}\nSubject: {}\nAttachments: {}\n\n{}",
            message.from, message.to, message.date, message.subject, attachments, message.body));
    }
    // Whatever is neither list nor read is sent, so a new MailTool value needs its own branch
    // above this.
    email::Outgoing outgoing {
        arg_text(input, "to"), arg_text(input, "cc"), arg_text(input, "subject"), arg_text(input, "body")};
    return answer(QLM_TRY(email::send_message(shared.secrets, account, outgoing)));
}

} // namespace qlm::builtins::detail
