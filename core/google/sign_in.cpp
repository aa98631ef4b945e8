#include "core/google/google.hpp"

#include "core/base/encoding.hpp"
#include "core/config/mail_settings.hpp"
#include "core/json/json.hpp"
#include "core/records/token_resp.hpp"

#include <fmt/format.h>

namespace qlm::google {

namespace {

CallbackAnswer page(std::string_view title, std::string_view message)
{
    return CallbackAnswer {200, "text/html; charset=utf-8",
        fmt::format("<!doctype html><meta charset=utf-8><title>{0}</title><body style=\"font-family:sans-serif;"
                    "max-width:520px;margin:80px auto;color:#222\"><h2>{0}</h2><p>{1}</p></body>",
            title, message)};
}

CallbackAnswer failed(Error const& error)
{
    return page("Sign-in failed", html_escape(error.message()));
}

CallbackAnswer error_answer(Error const& error)
{
    json::Object body;
    body.insert_or_assign("error", json::Value(error.message()));
    return CallbackAnswer {400, "application/json", json::to_string(json::Value(std::move(body)))};
}

std::optional<std::string> member(std::map<std::string, std::string> const& query, std::string const& name)
{
    auto found = query.find(name);
    return found == query.end() ? std::nullopt : std::optional(found->second);
}

// The refresh token for the code, or why not.
Result<std::string> exchange_code(SignInHost const& host, config::Secrets const& secrets, std::string const& code)
{
    auto client = QLM_TRY(client_credentials(secrets));
    auto reply = QLM_TRY(ask_token_endpoint(
        {
            {"code", code},
            {"client_id", client.id},
            {"client_secret", client.secret},
            {"redirect_uri", redirect_uri(host.port)},
            {"grant_type", "authorization_code"},
        },
        host.limit));
    return records::code_exchange_refresh_token(reply);
}

} // namespace

std::string html_escape(std::string_view text)
{
    return encoding::escape_markup(text, {{'"', "&quot;"}, {'\'', "&#39;"}});
}

CallbackAnswer oauth_callback(SignInHost const& host, std::map<std::string, std::string> const& query)
{
    if (auto error = member(query, "error"))
        return page("Sign-in cancelled", fmt::format("Google reported: {}. You can close this tab.", html_escape(*error)));
    auto code = member(query, "code");
    auto state = member(query, "state");
    if (!code || !state)
        return page("Missing code", "Start the sign-in again from Settings › Email.");
    auto secrets = config::load_secrets(host.account_dir);
    if (!secrets)
        return error_answer(secrets.error());
    // Used up from here on, whatever happens next.
    auto target = take_pending_sign_in(*state);
    if (!target)
        return failed(Error("sign-in state unknown or already used; start again from Settings", ErrorKind::NotFound));
    auto refresh_token = exchange_code(host, *secrets, *code);
    if (!refresh_token)
        return failed(refresh_token.error());

    bool const calendar = target->size() >= 4 && target->starts_with("cal:");
    std::string id = *target;
    if (calendar)
        while (id.starts_with("cal:"))
            id.erase(0, 4);
    auto const name = calendar ? config::calendar_google_secret(id) : config::email_google_secret(id);
    // Read afresh, so that a change another request made meanwhile is kept.
    auto stored = config::update_secrets(host.account_dir, [&](config::Secrets& fresh) -> Result<> {
        fresh.insert_or_assign(name, *refresh_token);
        return {};
    });
    if (!stored)
        return error_answer(stored.error());
    if (host.change_settings) {
        host.change_settings([&](config::AppConfig& settings) {
            if (calendar) {
                if (auto found = settings.calendars.find(id); found != settings.calendars.end()) {
                    found->second.kind = "google";
                    found->second.password = "secret:" + name;
                }
            } else if (auto found = settings.email.find(id); found != settings.email.end()) {
                found->second.auth = "google";
                found->second.password = "secret:" + name;
            }
        });
    }
    if (host.reload)
        host.reload();
    if (calendar)
        return page("Signed in", "Your Google Calendar is connected. You can close this tab and go back to Quillmere.");
    return page("Signed in",
        fmt::format("Mailbox <b>{}</b> is connected through Google. You can close this tab and go back to Quillmere.",
            html_escape(id)));
}

} // namespace qlm::google
