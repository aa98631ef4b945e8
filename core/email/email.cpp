/*
 * Lists and reads mail over IMAP for one account. Each request opens its own connection through
 * open_mailbox, which gets the credential, connects, signs in and selects the mailbox; the request
 * then runs its UID commands and logs out. The client does the bounding: a Keep tells it which
 * numbers or data items of an answer to hold, and the rest is dropped as it arrives. On an error
 * the function returns at once and the client's destructor closes the connection.
 */
#include "core/email/email.hpp"

#include "core/base/encoding.hpp"
#include "core/config/secret_refs.hpp"
#include "core/email/imap_client.hpp"
#include "core/google/google.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ranges>

namespace qlm::email {

namespace {

using detail::ImapClient;

bool is_google(config::EmailAccount const& account)
{
    return account.auth == "google";
}

Result<> imap_login(ImapClient& client, config::EmailAccount const& account, std::string const& credential)
{
    if (!is_google(account)) {
        // LOGIN sends both as quoted strings, so neither can end its argument early and add words
        // to the command.
        auto user = detail::quoted(account.user);
        auto password = detail::quoted(credential);
        if (!user || !password)
            return fail(
                "IMAP login failed: the user name or password holds a line break", ErrorKind::InvalidInput);
        auto logged_in = client.command(fmt::format("LOGIN {} {}", *user, *password));
        if (!logged_in)
            return fail(Error(
                fmt::format("IMAP login failed: {}", logged_in.error().message()), logged_in.error().kind()));
        return {};
    }
    auto failed = [](std::string_view why) {
        return fail(Error(fmt::format("IMAP Google sign-in failed: {}", why), ErrorKind::Permission));
    };
    // Fields end in the byte 0x01 and a second one ends the whole, as XOAUTH2 lays it out; the
    // base64 form keeps it on one line.
    auto const answer = encoding::base64_encode(fmt::format("user={}\x01"
                                                            "auth=Bearer {}\x01\x01",
        account.user, credential));
    // Sent without command(), which treats a continuation as an error; the loop below reads the
    // lines itself until the tagged one comes.
    auto tag = client.send_tagged("AUTHENTICATE XOAUTH2");
    if (!tag)
        return failed(tag.error().message());
    // Every continuation gets the same answer; a server that never stops asking is not followed for ever.
    constexpr int MOST_CONTINUATIONS = 16;
    for (int continuations = 0;;) {
        auto line = client.read_line();
        if (!line)
            return failed(line.error().message());
        if (line->starts_with("* "))
            continue;
        if (line->starts_with("+ ") || *line == "+") {
            // A bare "+" and "+ " both carry an empty challenge. The text is decoded only to check
            // its form; its content is not used.
            auto challenge = line->size() > 2 ? std::string_view(*line).substr(2) : std::string_view();
            if (!encoding::base64_decode(challenge))
                return failed("the server's challenge is not base64");
            // Sixteen continuations are answered, the seventeenth ends the sign-in.
            if (++continuations > MOST_CONTINUATIONS)
                return failed("the server kept asking for the sign-in");
            if (auto sent = client.write_line(answer); !sent)
                return failed(sent.error().message());
            continue;
        }
        if (line->starts_with(*tag + " OK"))
            return {};
        // A tagged refusal is shown without its tag, any other line as it came, cut to 300 bytes.
        auto rest = line->starts_with(*tag + " ") ? line->substr(tag->size() + 1) : *line;
        return failed(fmt::format("the mail server answered {}", rest.substr(0, 300)));
    }
}

Result<std::unique_ptr<ImapClient>> open_mailbox(config::Secrets const& secrets,
    config::EmailAccount const& account, std::string_view mailbox, std::chrono::milliseconds step_limit,
    std::size_t answer_limit = ANSWER_LIMIT)
{
    // Fetched before connecting, so a missing credential costs no connection.
    auto credential = QLM_TRY(account_credential(secrets, account));
    // Refused before anything is sent: a line break would let the name carry commands of its own.
    auto name = detail::quoted(mailbox);
    if (!name)
        return fail("the mailbox name holds a line break or a NUL byte", ErrorKind::InvalidInput);
    auto client
        = QLM_TRY(ImapClient::connect(account.imap_host, account.imap_port, step_limit, answer_limit));
    QLM_TRY(imap_login(*client, account, credential));
    // UID commands work on the selected mailbox, so this has to follow the login and come before
    // the client is handed out.
    QLM_TRY(client->command("SELECT " + *name));
    return client;
}

void log_out(ImapClient& client)
{
    (void)client.command("LOGOUT"); // the work is done; a failed goodbye changes nothing
}

// The header fields a listing shows, as the FETCH asks for them and the server names its answer.
constexpr char HEADER_ITEM[] = "HEADER.FIELDS (FROM SUBJECT DATE)";

} // namespace

Result<std::string> account_credential(config::Secrets const& secrets, config::EmailAccount const& account)
{
    // The node's own credentials never go to a mail server, whatever the settings name.
    auto const credential = config::resolve_secret_ref(secrets, account.password);
    // Both kinds of account stop here when nothing is stored, before a token is asked for.
    if (credential.empty())
        return failf(ErrorKind::NotFound, "no {} stored for mailbox {}",
            is_google(account) ? "Google sign-in" : "password", account.address);
    if (is_google(account))
        return google::access_token(secrets, credential);
    return credential;
}

Result<std::vector<MailSummary>> list_messages(config::Secrets const& secrets,
    config::EmailAccount const& account, std::string_view mailbox, std::size_t limit, bool unseen_only,
    std::chrono::milliseconds step_limit, std::size_t answer_limit)
{
    auto client = QLM_TRY(open_mailbox(secrets, account, mailbox, step_limit, answer_limit));
    auto searched = QLM_TRY(client->command(unseen_only ? "UID SEARCH UNSEEN" : "UID SEARCH ALL",
        {.kind = detail::Keep::Kind::Search, .most = limit}));
    // The numbers come in ascending order, at most `limit` of them; reversed, the newest stand
    // first.
    std::vector<std::uint32_t> uids(searched.found.rbegin(), searched.found.rend());
    // A FETCH needs at least one number, so an empty mailbox or a limit of 0 ends here.
    if (uids.empty()) {
        log_out(*client);
        return std::vector<MailSummary> {};
    }
    // Built before `uids` is moved into the Keep below.
    auto set = fmt::format("{}", fmt::join(uids, ","));
    // PEEK leaves the messages unread, and the server names its answer BODY[...] without it. The
    // client compares that name in upper case, so HEADER_ITEM has to stay in upper case.
    auto fetched
        = QLM_TRY(client->command(fmt::format("UID FETCH {} (UID FLAGS BODY.PEEK[{}])", set, HEADER_ITEM),
            {.kind = detail::Keep::Kind::Fetch,
                .uids = std::move(uids),
                .items = {fmt::format("BODY[{}]", HEADER_ITEM)}}));
    std::vector<MailSummary> summaries;
    summaries.reserve(fetched.fetched.size());
    for (auto const& answer : fetched.fetched) {
        MailSummary summary;
        summary.uid = answer.uid;
        summary.seen = answer.seen;
        // One item was asked for, so data has one slot, empty when the server sent no header. A
        // header that does not parse still leaves a row with its uid and seen flag.
        if (auto parsed
            = parse_headers(answer.data[0] ? std::string_view(*answer.data[0]) : std::string_view())) {
            summary.from = std::move(parsed->from);
            summary.subject = std::move(parsed->subject);
            summary.date = std::move(parsed->date);
        }
        summaries.push_back(std::move(summary));
    }
    // Servers may answer in an order of their own, so the rows are sorted again by UID.
    std::ranges::stable_sort(summaries, std::greater<> {}, &MailSummary::uid);
    log_out(*client);
    return summaries;
}

Result<MailMessage> read_message(config::Secrets const& secrets, config::EmailAccount const& account,
    std::string_view mailbox, std::uint32_t uid, bool mark_seen, std::chrono::milliseconds step_limit)
{
    auto client = QLM_TRY(open_mailbox(secrets, account, mailbox, step_limit));
    // The whole message, else its text: the first of these that came.
    auto fetched = QLM_TRY(
        client->command(fmt::format("UID FETCH {} {}", uid, mark_seen ? "(UID RFC822)" : "(UID BODY.PEEK[])"),
            {.kind = detail::Keep::Kind::Fetch, .uids = {uid}, .items = {"RFC822", "BODY[]", "BODY[TEXT]"}}));
    // A view into `fetched`, which has to live until parse_message is done.
    std::optional<std::string_view> whole;
    for (auto const& answer : fetched.fetched)
        for (auto const& data : answer.data)
            if (data && !whole)
                whole = *data;
    // A server answers OK without any FETCH for a UID it does not have, so the missing message
    // shows only here.
    if (!whole)
        return failf(ErrorKind::NotFound, "no message with uid {}", uid);
    auto message = parse_message(*whole);
    if (!message)
        return fail("could not parse message", ErrorKind::Parse);
    // The UID is not part of the message's bytes, so the parser cannot fill it in.
    message->uid = uid;
    log_out(*client);
    return std::move(*message);
}

std::string summary_line(MailSummary const& summary)
{
    // A seen message 7 gives "uid 7 | date | from | subject"; an unseen one ends in " [unread]".
    return fmt::format("uid {} | {} | {} | {}{}", summary.uid, summary.date, summary.from, summary.subject,
        summary.seen ? "" : " [unread]");
}

std::vector<std::string> summary_lines(std::vector<MailSummary> const& summaries)
{
    std::vector<std::string> lines;
    lines.reserve(summaries.size());
    for (auto const& summary : summaries)
        lines.push_back(summary_line(summary));
    return lines;
}

} // namespace qlm::email
