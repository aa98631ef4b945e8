#pragma once

#include "core/base/result.hpp"
#include "core/config/app_config.hpp"
#include "core/config/secrets.hpp"
#include "core/records/token_resp.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Google sign-in for mailboxes and calendars with the person's own OAuth client: the stored client,
// consent addresses with their pending states, and access tokens from stored refresh tokens.
namespace qlm::google {

// Google's three services; each built-in address can be replaced for tests by QLM_BASE_GOOGLE_AUTH,
// QLM_BASE_GOOGLE_TOKEN and QLM_BASE_GOOGLE_API (plain http only to this computer).
enum class Service { Auth, Token, Api };
std::string base_address(Service service);
// The host of the Calendar API as the person is told it in a failure.
inline constexpr char API_HOST[] = "www.googleapis.com";

inline constexpr char MAIL_SCOPE[] = "https://mail.google.com/";
inline constexpr char CALENDAR_SCOPE[] = "https://www.googleapis.com/auth/calendar";

inline constexpr char CLIENT_ID_SECRET[] = "google_client_id";
inline constexpr char CLIENT_SECRET_SECRET[] = "google_client_secret";

// A token refresh, and the code exchange, give up after this long.
inline constexpr std::chrono::milliseconds REQUEST_LIMIT {30'000};

// Every byte but A-Z, a-z, 0-9 and "-._~" as "%XX".
std::string percent_encode(std::string_view text);
using FormPairs = std::vector<std::pair<std::string, std::string>>;
// "name=value&..." with the values percent-encoded.
std::string form_encode(FormPairs const& pairs);

std::string redirect_uri(std::uint16_t port);

bool client_stored(config::Secrets const& secrets);
struct Client {
    std::string id;
    std::string secret;
};
Result<Client> client_credentials(config::Secrets const& secrets);

// Google's consent page for one sign-in of `target` (a mail account id, or "cal:" and a calendar
// id); the new state is pending until the callback takes it.
Result<std::string> consent_url(
    config::Secrets const& secrets, std::string_view target, std::uint16_t port, std::string_view scope);
Result<std::string> mail_consent_url(config::Secrets const& secrets, std::string_view target, std::uint16_t port);
// The target of a pending state, removed; none when it is unknown or already taken.
std::optional<std::string> take_pending_sign_in(std::string_view state);

// One POST of the form to Google's token endpoint, its reply read whatever the status.
Result<records::TokenResp> ask_token_endpoint(FormPairs const& form, std::chrono::milliseconds limit);

// An access token for the refresh token: the cached one while fresh, else a new one from Google.
// Blocks for up to `limit`.
Result<std::string> access_token(
    config::Secrets const& secrets, std::string_view refresh_token, std::chrono::milliseconds limit = REQUEST_LIMIT);

// What the sign-in callback needs of the node that serves it.
struct SignInHost {
    std::filesystem::path account_dir;
    // The port the node is bound to, as the consent address had it.
    std::uint16_t port = 0;
    // Applies the change to the settings under their write lock and saves config.toml (a failure
    // to save is the host's to ignore).
    std::function<void(std::function<void(config::AppConfig&)> const&)> change_settings;
    // Reads the settings and secrets again; a failure is ignored.
    std::function<void()> reload;
    std::chrono::milliseconds limit = REQUEST_LIMIT;
};

// An answer of the callback: an HTML page, or the API's error answer.
struct CallbackAnswer {
    int status = 200;
    std::string content_type;
    std::string body;
};

// GET /api/oauth/google/callback: takes the pending state, exchanges the code, keeps the refresh
// token in secrets.toml (read afresh when it is written) and switches the account to Google.
CallbackAnswer oauth_callback(SignInHost const& host, std::map<std::string, std::string> const& query);

std::string html_escape(std::string_view text);

} // namespace qlm::google
