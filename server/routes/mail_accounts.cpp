/*
 * Keeps the mail and calendar accounts, tries them out and runs their Google sign-in. An account
 * lives in the shared configuration, while its credential lives in the secrets of the account
 * folder and is named in the account by a reference. A save therefore stores a typed password
 * first, then changes the configuration and writes it to disk under one write guard, and reloads
 * the engine after the guard is gone. The tests copy the account out of the configuration before
 * they contact a server. Sign-in starts with a consent address and ends in the callback, which
 * changes the settings through functions given to the google module.
 */
#include "server/routes/mail_accounts.hpp"

#include "core/base/text.hpp"
#include "core/calendar/calendar.hpp"
#include "core/config/mail_settings.hpp"
#include "core/config/secrets.hpp"
#include "core/email/email.hpp"
#include "core/google/google.hpp"
#include "core/util/numbers.hpp"
#include "core/util/text_pieces.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/api/query.hpp"
#include "server/bodies/connections.hpp"
#include "server/routes/list_entries.hpp"
#include "server/routes/route_common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace qlm::api {

namespace {

constexpr std::size_t RECENT_COUNT = 5;
constexpr char INBOX[] = "INBOX";

// A positive whole number in the variable, none otherwise.
std::optional<std::uint64_t> test_setting(char const* name)
{
    // Zero is treated like an unset variable, since a limit of 0 would leave a step no time and an
    // answer no room.
    auto const value = util::u64_from_environment(name);
    return value && *value > 0 ? value : std::nullopt;
}

// Each IMAP step of the tests waits this long; tests shorten it with QLM_MAIL_TEST_LIMIT_MS.
std::chrono::milliseconds imap_step_limit()
{
    auto const value = test_setting("QLM_MAIL_TEST_LIMIT_MS");
    return value ? std::chrono::milliseconds(*value) : email::STEP_LIMIT;
}

// The tests' answer bound: QLM_MAIL_TEST_ANSWER_MIB lowers it, so that a test of a flood past it
// reads less of it.
std::size_t imap_answer_limit()
{
    auto const value = test_setting("QLM_MAIL_TEST_ANSWER_MIB");
    // The variable counts in MiB: 2 gives 2 * 1024 * 1024 = 2097152 bytes. The minimum lets it
    // lower the bound but never raise it above ANSWER_LIMIT.
    return value ? std::min<std::size_t>(*value * 1024 * 1024, email::ANSWER_LIMIT) : email::ANSWER_LIMIT;
}

std::string reference_to(std::string const& name)
{
    // This text is what an account keeps in its password field, so the settings file holds the
    // name of the secret and not its value.
    return std::string(SECRET_REF) + name;
}

// The shared entry, with the sign-in kind and label the settings screen shows.
json::Value listed_email(std::string const& id, config::EmailAccount const& account)
{
    // The shared entry leaves out the sign-in kind and the label, so they are added here on top of
    // it.
    auto entry = email_account_entry(id, account);
    entry.object().insert_or_assign("auth", account.auth);
    entry.object().insert_or_assign("label", optional_text(account.label));
    return entry;
}

// The new calendar's id: the label's slug, then "-2", "-3", ... while it is taken.
std::string new_calendar_id(config::AppConfig const& config, std::optional<std::string> const& label)
{
    // A label can consist wholly of characters that the slug drops; the empty result then falls
    // back to the same word as a missing label.
    auto base = util::slugify(label ? std::string_view(*label) : std::string_view("calendar"));
    if (base.empty())
        base = "calendar";
    auto candidate = base;
    // With "home" and "home-2" taken, the result is "home-3". The caller must hold the write guard
    // from here until it inserts the calendar, or another request could take the same id in
    // between.
    for (int n = 2; config.calendars.contains(candidate); ++n)
        candidate = fmt::format("{}-{}", base, n);
    return candidate;
}

Result<> store_secret(engine::Engine const& engine, std::string const& name, std::string const& value)
{
    // The callback edits the set of secrets it is handed, so other entries stay as they are and an
    // earlier value under this name is replaced.
    QLM_TRY(config::update_secrets(engine.paths.account_dir, [&](config::Secrets& secrets) -> Result<> {
        secrets.insert_or_assign(name, value);
        return {};
    }));
    return {};
}

Result<> remove_secrets(engine::Engine const& engine, std::initializer_list<std::string> names)
{
    QLM_TRY(config::update_secrets(engine.paths.account_dir, [&](config::Secrets& secrets) -> Result<> {
        // Erasing a name that is not there does nothing. Callers can thus pass both the password
        // and the Google entry of an account without knowing which of them exists.
        for (auto const& name : names)
            secrets.erase(name);
        return {};
    }));
    return {};
}

Response recent_answer(Result<std::vector<email::MailSummary>> const& listed)
{
    if (!listed)
        return error_response(listed.error());
    // The object is put together as text because append_json writes the list straight into a
    // string. A failed listing has to be answered before this, as there is no list to write then.
    std::string body = R"({"ok":true,"recent":)";
    codec::append_json(body, *listed);
    body += "}";
    return detail::json_text_response(std::move(body));
}

std::uint16_t bound_port(engine::Engine const& engine)
{
    // The sign-in start and the callback both take the port from here. OAuth expects the redirect
    // address to be the same in the consent request and in the exchange that follows, so they must
    // not differ.
    return engine::port(engine);
}

} // namespace

Response get_email(engine::SharedEngine const& engine, Request&)
{
    std::vector<json::Value> listed;
    {
        auto const config = engine->config.read();
        for (auto const& [id, account] : config->email)
            listed.push_back(listed_email(id, account));
    }
    return json_list_response(listed);
}

Response post_email(engine::SharedEngine const& engine, Request& request)
{
    auto body = QLM_API_TRY(json_body<bodies::UpsertEmail>(request));
    // The account is stored under the slug and not under the id as typed, which is why the answer
    // returns the id. An empty slug could not be told from a missing id and is refused.
    auto const id = util::slugify(body.id);
    if (id.empty())
        return error_response(Error("account id is empty", ErrorKind::InvalidInput));
    auto const name = config::email_password_secret(id);
    auto const password = bodies::key_to_store(body.password);
    // Stored before the account is touched: if this fails, the configuration is unchanged and no
    // account points at a secret that was never written.
    if (password)
        QLM_API_TRY(store_secret(*engine, name, *password));
    auto account = std::move(body.account);
    // Set even when no password came with the request. The name depends only on the id, so the
    // reference leads to the password stored earlier.
    account.password = reference_to(name);
    {
        auto config = engine->config.write();
        auto const stored = config->email.find(id);
        // The form carries no credential for an account signed in with Google, so saving it
        // without a password must keep the sign-in kind and the stored reference. A typed password
        // skips this branch and replaces the Google sign-in.
        if (stored != config->email.end() && stored->second.auth == "google" && !password) {
            account.auth = "google";
            account.password = stored->second.password;
        }
        // `stored` is read before this point because the assignment overwrites the account it
        // refers to.
        config->email.insert_or_assign(id, std::move(account));
        QLM_API_TRY(config::save_app_config(*config, engine->paths));
    }
    QLM_API_TRY(engine::reload_config(*engine));
    return json_response(json::Object {{"ok", true}, {"id", id}});
}

Response delete_email(engine::SharedEngine const& engine, Request& request)
{
    auto const id = id_of(request);
    {
        auto config = engine->config.write();
        // An unknown id erases nothing and still gets an ok answer, so a repeated delete does no
        // harm.
        config->email.erase(id);
        QLM_API_TRY(config::save_app_config(*config, engine->paths));
    }
    // The secrets go only after the settings are saved. If that save fails, the handler has
    // already returned and the account on disk still finds its credential.
    QLM_API_TRY(
        remove_secrets(*engine, {config::email_password_secret(id), config::email_google_secret(id)}));
    QLM_API_TRY(engine::reload_config(*engine));
    return ok_response();
}

Response post_email_test(engine::SharedEngine const& engine, Request& request)
{
    // A copy, so that the read guard is released before the mail server is contacted; a slow
    // server then does not hold up a change of the settings.
    std::optional<config::EmailAccount> account;
    {
        auto const config = engine->config.read();
        if (auto found = config->email.find(id_of(request)); found != config->email.end())
            account = found->second;
    }
    if (!account)
        return error_response(Error("no such account", ErrorKind::NotFound));
    auto const secrets = QLM_API_TRY(config::load_secrets(engine->paths.account_dir));
    return recent_answer(email::list_messages(
        secrets, *account, INBOX, RECENT_COUNT, false, imap_step_limit(), imap_answer_limit()));
}

Response post_email_test_settings(engine::SharedEngine const& engine, Request& request)
{
    auto body = QLM_API_TRY(json_body<bodies::UpsertEmail>(request));
    auto account = std::move(body.account);
    auto const password = bodies::key_to_store(body.password);
    auto const secrets = QLM_API_TRY(config::load_secrets(engine->paths.account_dir));
    if (password) {
        // The typed password goes into the local account as plain text in place of a reference.
        // This handler saves nothing, so it is gone when the call ends.
        account.password = *password;
        // A typed password means a password sign-in, whatever kind the form named.
        account.auth = config::DEFAULT_EMAIL_AUTH;
    } else {
        bool found = false;
        {
            auto const config = engine->config.read();
            auto const stored = config->email.find(util::slugify(body.id));
            // A stored credential goes only to the server and user it was stored for.
            if (stored != config->email.end() && stored->second.imap_host == account.imap_host
                && stored->second.imap_port == account.imap_port && stored->second.user == account.user) {
                // Reference and sign-in kind are taken together, since a Google credential is of
                // no use to a password sign-in. With port 993 stored and 143 in the form, neither
                // is taken and the user is asked for the password.
                account.password = stored->second.password;
                account.auth = stored->second.auth;
                found = true;
            }
        }
        if (!found)
            return error_response(Error("Type the password first.", ErrorKind::InvalidInput));
    }
    // One message is enough here: the answer tells only whether the listing worked, not what it
    // found.
    auto const listed
        = email::list_messages(secrets, account, INBOX, 1, false, imap_step_limit(), imap_answer_limit());
    if (!listed)
        return error_response(listed.error());
    return ok_response();
}

Response get_calendars(engine::SharedEngine const& engine, Request&)
{
    auto const config = engine->config.read();
    // Kept as a result and not passed to QLM_API_TRY: secrets that cannot be read should not hide
    // the calendars. They are then listed as not signed in, and "google_ready" is false.
    auto const secrets = config::load_secrets(engine->paths.account_dir);
    auto const* held = secrets ? &*secrets : nullptr;
    json::Array listed;
    for (auto const& [id, account] : config->calendars)
        listed.push_back(calendar_account_entry(id, account, held));
    return json_response(json::Object {
        {"calendars", std::move(listed)}, {"google_ready", held && google::client_stored(*held)}});
}

Response post_calendars(engine::SharedEngine const& engine, Request& request)
{
    auto body = QLM_API_TRY(json_body<bodies::UpsertCalendar>(request));
    auto const password = bodies::key_to_store(body.password);
    auto account = std::move(body.account);
    std::string id;
    {
        auto config = engine->config.write();
        // An id counts only if a calendar already has it. Any other id in the request is ignored
        // and a new one is made from the label, so a request cannot choose the id of a new
        // calendar.
        bool const known = !body.id.empty() && config->calendars.contains(body.id);
        id = known ? body.id : new_calendar_id(*config, account.label);
        // Empty for a new calendar, because new_calendar_id returns an id that is free. For a
        // known one it is a copy, from which the credential can be carried over.
        std::optional<config::CalendarAccount> earlier;
        if (auto found = config->calendars.find(id); found != config->calendars.end())
            earlier = found->second;
        if (account.kind != "google") {
            // Checked before anything is stored, so a refused address keeps no password.
            if (!account.url.starts_with("http"))
                return error_response(
                    Error("The address must start with https://.", ErrorKind::InvalidInput));
            if (password) {
                auto const name = config::calendar_password_secret(id);
                QLM_API_TRY(store_secret(*engine, name, *password));
                account.password = reference_to(name);
            } else {
                // A Google refresh token is no password for a CalDAV server.
                bool const usable = earlier && earlier->kind != "google";
                account.password = usable ? earlier->password : std::string();
                if (account.password.empty())
                    return error_response(Error("Type the calendar's password.", ErrorKind::InvalidInput));
            }
        } else {
            // A password sent for a Google calendar is not stored. An empty field here means that
            // the sign-in is still to come, and get_calendars shows the calendar as not signed in
            // until then.
            account.password = earlier && earlier->kind == "google" ? earlier->password : std::string();
        }
        config->calendars.insert_or_assign(id, std::move(account));
        QLM_API_TRY(config::save_app_config(*config, engine->paths));
    }
    QLM_API_TRY(engine::reload_config(*engine));
    return json_response(json::Object {{"ok", true}, {"id", id}});
}

Response delete_calendars(engine::SharedEngine const& engine, Request& request)
{
    auto const id = id_of(request);
    Result<> saved;
    {
        auto config = engine->config.write();
        config->calendars.erase(id);
        // The result is kept for later so that the secrets are removed even if the settings file
        // could not be written.
        saved = config::save_app_config(*config, engine->paths);
    }
    // A failure here leaves the calendar removed all the same.
    (void)remove_secrets(*engine, {config::calendar_password_secret(id), config::calendar_google_secret(id)});
    // Comes before the reload on purpose: after a failed save the file still lists the calendar,
    // and reading it again would bring the calendar back.
    QLM_API_TRY(std::move(saved));
    QLM_API_TRY(engine::reload_config(*engine));
    return ok_response();
}

Response post_calendars_test(engine::SharedEngine const& engine, Request& request)
{
    calendar::Accounts accounts;
    {
        auto const config = engine->config.read();
        // All calendars are copied, since test_calendar picks the one to try by its id. The guard
        // is gone before the test runs.
        accounts = config->calendars;
    }
    auto const secrets = QLM_API_TRY(config::load_secrets(engine->paths.account_dir));
    auto const answer = calendar::test_calendar(accounts, secrets, id_of(request));
    return answer ? json_response(*answer) : error_response(answer.error());
}

Response get_oauth_google_config(engine::SharedEngine const& engine, Request&)
{
    // Unreadable secrets are shown as a client that is not set up, not as an error.
    auto const secrets = config::load_secrets(engine->paths.account_dir).value_or(config::Secrets {});
    auto const id = secrets.find(google::CLIENT_ID_SECRET);
    // The client id is returned in full, but of the client secret only whether the client is
    // stored. The redirect address is the one to register with Google, which accepts only
    // registered addresses.
    return json_response(json::Object {{"client_id", id == secrets.end() ? std::string() : id->second},
        {"configured", google::client_stored(secrets)},
        {"redirect_uri", google::redirect_uri(bound_port(*engine))}});
}

Response post_oauth_google_config(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::GoogleCfgBody>(request));
    auto const secret = bodies::key_to_store(body.client_secret);
    QLM_API_TRY(config::update_secrets(engine->paths.account_dir, [&](config::Secrets& secrets) -> Result<> {
        secrets.insert_or_assign(google::CLIENT_ID_SECRET, std::string(text::trim(body.client_id)));
        // Without a new secret the stored one stays, so the client id can be changed alone. Both
        // entries are set within one update.
        if (secret)
            secrets.insert_or_assign(google::CLIENT_SECRET_SECRET, *secret);
        return {};
    }));
    return ok_response();
}

Response post_oauth_google_start(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::GoogleStartBody>(request));
    auto const secrets = QLM_API_TRY(config::load_secrets(engine->paths.account_dir));
    // The sign-in ends in a later request that has to find the account, so the account must be
    // saved first. The read guard is a temporary and is released once this condition is evaluated.
    if (!engine->config.read()->email.contains(body.account))
        return error_response(Error("save the account first, then sign in", ErrorKind::NotFound));
    auto const url = QLM_API_TRY(google::mail_consent_url(secrets, body.account, bound_port(*engine)));
    return json_response(json::Object {{"url", url}});
}

Response post_calendars_google_start(engine::SharedEngine const& engine, Request& request)
{
    auto const id = id_of(request);
    auto const secrets = QLM_API_TRY(config::load_secrets(engine->paths.account_dir));
    if (!engine->config.read()->calendars.contains(id))
        return error_response(Error("save the calendar first, then sign in", ErrorKind::NotFound));
    // The "cal:" prefix marks the id as a calendar's: "home" is sent as "cal:home", so it cannot
    // be mistaken for a mail account of the same id.
    auto const url
        = QLM_API_TRY(google::consent_url(secrets, "cal:" + id, bound_port(*engine), google::CALENDAR_SCOPE));
    return json_response(json::Object {{"url", url}});
}

Response get_oauth_google_callback(engine::SharedEngine const& engine, Request& request)
{
    // Gathers what the google module needs from the engine. Both functions hold `engine` by
    // reference and so may be called only while this handler runs.
    google::SignInHost host {
        .account_dir = engine->paths.account_dir,
        .port = bound_port(*engine),
        .change_settings =
            [&engine](std::function<void(config::AppConfig&)> const& change) {
                // The change and the save happen under the same write guard, so no other writer
                // comes between them.
                auto config = engine->config.write();
                change(*config);
                // The sign-in is stored in secrets.toml; a settings file that cannot be written
                // is told by the next save.
                (void)config::save_app_config(*config, engine->paths);
            },
        // The sign-in is stored either way; a failed reload keeps the settings read before.
        .reload = [&engine] { (void)engine::reload_config(*engine); },
    };
    auto answer = google::oauth_callback(host, query_map(request));
    // Status, body and content type are taken over from the google module, because the answer goes
    // to the browser that returns from Google and need not be JSON like the others.
    Response response {.status = static_cast<std::uint16_t>(answer.status), .body = std::move(answer.body)};
    response.headers.add("content-type", answer.content_type);
    return response;
}

} // namespace qlm::api
