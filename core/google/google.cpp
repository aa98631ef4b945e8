#include "core/google/google.hpp"

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/base/ids.hpp"
#include "core/http/http_client.hpp"
#include "core/records/token_resp.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/hub_search.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <mutex>

namespace qlm::google {

namespace {

// A token answer is a few hundred bytes; one past this is refused unread.
constexpr std::size_t TOKEN_ANSWER_LIMIT = 1024 * 1024;

struct BaseEntry {
    Service service;
    char const* variable;
    char const* address;
};

constexpr std::array<BaseEntry, 3> BASES {{
    {Service::Auth, "QLM_BASE_GOOGLE_AUTH", "https://accounts.google.com/o/oauth2/v2/auth"},
    {Service::Token, "QLM_BASE_GOOGLE_TOKEN", "https://oauth2.googleapis.com/token"},
    {Service::Api, "QLM_BASE_GOOGLE_API", "https://www.googleapis.com"},
}};

std::string stored(config::Secrets const& secrets, std::string_view name)
{
    auto found = secrets.find(std::string(name));
    return found == secrets.end() ? std::string() : found->second;
}

struct PendingSignIns {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> states;
};

PendingSignIns& pending_sign_ins()
{
    static PendingSignIns table;
    return table;
}

struct CachedToken {
    std::string access_token;
    std::chrono::steady_clock::time_point expiry;
};

struct AccessTokenCache {
    std::mutex mutex;
    std::map<std::string, CachedToken, std::less<>> tokens;
};

AccessTokenCache& access_token_cache()
{
    static AccessTokenCache cache;
    return cache;
}

} // namespace

std::string base_address(Service service)
{
    for (auto const& entry : BASES) {
        if (entry.service == service)
            return runtime::replaced_address(entry.variable, entry.address);
    }
    return {};
}

std::string percent_encode(std::string_view text)
{
    return media::query_encode(text, "~");
}

std::string form_encode(FormPairs const& pairs)
{
    std::string out;
    for (auto const& [name, value] : pairs) {
        if (!out.empty())
            out += '&';
        out += name;
        out += '=';
        out += percent_encode(value);
    }
    return out;
}

std::string redirect_uri(std::uint16_t port)
{
    return fmt::format("http://127.0.0.1:{}/api/oauth/google/callback", port);
}

bool client_stored(config::Secrets const& secrets)
{
    return !stored(secrets, CLIENT_ID_SECRET).empty() && !stored(secrets, CLIENT_SECRET_SECRET).empty();
}

Result<Client> client_credentials(config::Secrets const& secrets)
{
    Client client {stored(secrets, CLIENT_ID_SECRET), stored(secrets, CLIENT_SECRET_SECRET)};
    if (client.id.empty())
        return fail("Google OAuth client id is not stored (Settings › Email)", ErrorKind::NotFound);
    if (client.secret.empty())
        return fail("Google OAuth client secret is not stored", ErrorKind::NotFound);
    return client;
}

Result<std::string> consent_url(
    config::Secrets const& secrets, std::string_view target, std::uint16_t port, std::string_view scope)
{
    auto client = QLM_TRY(client_credentials(secrets));
    auto state = ids::new_uuid_v4();
    {
        auto& table = pending_sign_ins();
        std::lock_guard lock(table.mutex);
        table.states.insert_or_assign(state, std::string(target));
    }
    auto query = form_encode({
        {"client_id", client.id},
        {"redirect_uri", redirect_uri(port)},
        {"response_type", "code"},
        {"scope", std::string(scope)},
        {"access_type", "offline"},
        {"prompt", "consent"},
        {"state", state},
    });
    return base_address(Service::Auth) + "?" + query;
}

Result<std::string> mail_consent_url(config::Secrets const& secrets, std::string_view target, std::uint16_t port)
{
    return consent_url(secrets, target, port, MAIL_SCOPE);
}

std::optional<std::string> take_pending_sign_in(std::string_view state)
{
    auto& table = pending_sign_ins();
    std::lock_guard lock(table.mutex);
    auto found = table.states.find(state);
    if (found == table.states.end())
        return std::nullopt;
    auto target = std::move(found->second);
    table.states.erase(found);
    return target;
}

Result<records::TokenResp> ask_token_endpoint(FormPairs const& form, std::chrono::milliseconds limit)
{
    http::Request request;
    request.method = "POST";
    request.url = base_address(Service::Token);
    request.headers.add("content-type", "application/x-www-form-urlencoded");
    request.body = form_encode(form);
    request.options.total_timeout = limit;
    // The form carries the client's secret: never to another address.
    request.options.follow_redirects = false;
    request.options.max_body_bytes = TOKEN_ANSWER_LIMIT;
    auto answer = QLM_TRY(http::send(request));
    return records::token_resp_from_json(answer.body);
}

Result<std::string> access_token(
    config::Secrets const& secrets, std::string_view refresh_token, std::chrono::milliseconds limit)
{
    auto const key = encoding::hex_encode(crypto::sha256(refresh_token));
    auto& cache = access_token_cache();
    {
        std::lock_guard lock(cache.mutex);
        if (auto found = cache.tokens.find(key);
            found != cache.tokens.end() && std::chrono::steady_clock::now() < found->second.expiry)
            return found->second.access_token;
    }
    auto client = QLM_TRY(client_credentials(secrets));
    auto reply = QLM_TRY(ask_token_endpoint(
        {
            {"refresh_token", std::string(refresh_token)},
            {"client_id", client.id},
            {"client_secret", client.secret},
            {"grant_type", "refresh_token"},
        },
        limit));
    auto token = QLM_TRY(records::refresh_exchange_access_token(reply));
    auto const expiry = std::chrono::steady_clock::now() + records::access_token_lifetime(reply);
    std::lock_guard lock(cache.mutex);
    cache.tokens.insert_or_assign(key, CachedToken {token, expiry});
    return token;
}

} // namespace qlm::google
