/*
 * Decides from a request's head whether it may go on inward or is answered with a 401. Paths
 * outside "/api/" and open routes pass at once; for the others the settings are read and the
 * request may pass without a key if it came from this computer and its headers fit the node's own
 * page or a program. Whatever is left must present a key that matches a stored one. The helpers
 * parse the headers and the query into views or empty optionals, and an unparsable host or port
 * counts as a mismatch, not as an absent header.
 */
#include "server/middleware/access_key.hpp"

#include "core/base/crypto.hpp"
#include "core/base/text.hpp"
#include "server/api/answer.hpp"

#include <algorithm>

namespace qlm::server::middleware {

namespace {

constexpr std::string_view API_PREFIX = "/api/";
constexpr std::string_view BEARER = "Bearer ";
constexpr std::string_view KEY_PIECE = "key=";

bool is_visible_ascii_or_tab(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

bool all_digits(std::string_view text)
{
    // True for empty text too: `host_of` thereby accepts "localhost:", while `origin_port` tests
    // for emptiness itself.
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The port of an origin's authority, 80 when it has none; none when it is not a port.
std::optional<unsigned> origin_port(std::string_view authority)
{
    std::string_view rest;
    if (authority.starts_with('[')) {
        auto const close = authority.find(']');
        rest = authority.substr(close + 1);
    } else {
        auto const colon = authority.find(':');
        // The rest keeps its colon in both branches, as ":7788", so one removal below serves names
        // and bracketed addresses alike.
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    if (rest.empty())
        return 80;
    rest.remove_prefix(1);
    // At most five digits reach the conversion, so it cannot overflow or throw. A number such as
    // 99999 still comes through, but equals no 16-bit port.
    if (rest.empty() || rest.size() > 5 || !all_digits(rest))
        return std::nullopt;
    return static_cast<unsigned>(std::stoul(std::string(rest)));
}

http::Response refusal(std::string_view path)
{
    json::Object body {{"error", "access key required"}};
    // This path's answer carries one more field, so its caller can read the need for a key from
    // the body.
    if (path == "/api/auth/check")
        body.insert_or_assign("auth_required", true);
    auto response = api::json_response(json::Value(std::move(body)));
    response.status = 401;
    return response;
}

// What a browser says of a request from a page of this origin, or one the person typed or opened.
bool is_own_fetch_site(std::optional<std::string_view> fetch_site)
{
    return !fetch_site || *fetch_site == "same-origin" || *fetch_site == "none";
}

} // namespace

bool is_loopback_bind(std::string_view bind)
{
    return bind == "127.0.0.1" || bind == "localhost" || bind == "::1";
}

std::optional<std::string_view> host_of(std::string_view host_header)
{
    std::string_view host;
    std::string_view rest;
    if (host_header.starts_with('[')) {
        auto const close = host_header.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        // For "[::1]:7788" the bracket closes at index 4, so the host is the three characters
        // "::1" and the rest is ":7788".
        host = host_header.substr(1, close - 1);
        rest = host_header.substr(close + 1);
    } else {
        auto const colon = host_header.find(':');
        // Without a colon the position is npos, and the whole header is the host.
        host = host_header.substr(0, colon);
        if (colon != std::string_view::npos)
            rest = host_header.substr(colon);
        // A bare IPv6 address is no Host.
        if (rest.find(':', 1) != std::string_view::npos)
            return std::nullopt;
    }
    if (host.empty())
        return std::nullopt;
    // What follows the host must be a colon and digits only, so "[::1]x" and "localhost:80a" are
    // refused.
    if (!rest.empty() && (rest[0] != ':' || !all_digits(rest.substr(1))))
        return std::nullopt;
    return host;
}

bool is_own_request(
    RequestSource const& source, std::uint16_t port, std::function<OwnNames const&()> const& own_names)
{
    // The names are handed on as a function, so they are worked out only if the comparison asks
    // for them.
    auto const is_own_host = [&](std::string_view name) { return util::is_this_computer(name, own_names); };
    if (!is_own_fetch_site(source.fetch_site))
        return false;
    // Every browser sends a Host; a request without one comes from a program.
    if (source.host) {
        auto const name = host_of(*source.host);
        if (!name || !is_own_host(*name))
            return false;
    }
    auto const& origin = source.origin;
    if (!origin)
        return true;
    constexpr std::string_view SCHEME = "http://";
    if (origin->size() <= SCHEME.size() || text::to_lower(origin->substr(0, SCHEME.size())) != SCHEME)
        return false;
    auto const authority = origin->substr(SCHEME.size());
    auto const name = host_of(authority);
    auto const origin_at = origin_port(authority);
    return name && origin_at && *origin_at == port && is_own_host(*name);
}

std::optional<std::string_view> bearer_key(http::Headers const& headers)
{
    auto const header = headers.get("authorization");
    if (!header || !is_visible_ascii_or_tab(*header) || !header->starts_with(BEARER))
        return std::nullopt;
    return header->substr(BEARER.size());
}

std::optional<std::string_view> presented_key(http::Request const& request)
{
    // A bearer key wins even when it is empty; the query is then not looked at.
    if (auto const key = bearer_key(request.headers))
        return key;
    if (!request.query)
        return std::nullopt;
    std::string_view query = *request.query;
    while (true) {
        auto const amp = query.find('&');
        // Without a further "&" the piece is all that remains. In "a=1&key=abc" the second piece
        // gives "abc"; in "key=&key=abc" the first one wins and the key is empty.
        auto const piece = query.substr(0, amp);
        if (piece.starts_with(KEY_PIECE))
            return piece.substr(KEY_PIECE.size());
        if (amp == std::string_view::npos)
            return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

bool is_same_key(std::string_view stored, std::string_view presented)
{
    return !presented.empty() && crypto::constant_time_equal(stored, presented);
}

bool is_access_key(config::Secrets const& secrets, std::string_view key)
{
    for (auto const& [name, value] : secrets) {
        // The name test comes first, so other secrets kept in the same store, such as a service's
        // token, never work as access keys.
        if (name.starts_with(ACCESS_KEY_PREFIX) && is_same_key(value, key))
            return true;
    }
    return false;
}

AccessKey::AccessKey(Settings settings, Rule rule, LoadSecrets load_secrets, Names names)
    : m_settings(std::move(settings))
    , m_rule(std::move(rule))
    , m_load_secrets(std::move(load_secrets))
    , m_names(std::move(names))
{
}

// An empty result admits the request; a response refuses it.
std::optional<http::Response> AccessKey::admit(http::Request const& head, http::AdmitNext const& next) const
{
    std::string_view const path = head.path.empty() ? std::string_view("/") : std::string_view(head.path);
    if (!path.starts_with(API_PREFIX) || m_rule(path) == Access::Open)
        return next(head);

    auto const settings = m_settings();
    bool const require_auth = settings.server.require_auth;
    // A call the tunnel carried in from another computer asks for a key whatever the bind.
    bool const tunnelled = head.headers.contains(util::TUNNELLED_HEADER);
    bool const enforced = require_auth || tunnelled || !is_loopback_bind(settings.server.bind);
    // Filled at the first use and kept for the rest of this request, so the host and origin tests
    // share one lookup.
    std::optional<OwnNames> names;
    auto const own_names = [&]() -> OwnNames const& {
        if (!names)
            names = m_names();
        return *names;
    };
    RequestSource const source {
        .host = head.headers.get("host"),
        .origin = head.headers.get("origin"),
        .fetch_site = head.headers.get("sec-fetch-site"),
    };
    // Unlike a key, this computer's own page is trusted only while the person has not asked for a
    // key from this computer too. The cheap tests come first: a caller from another computer never
    // makes the node list its own addresses.
    if (!tunnelled && (!enforced || (!require_auth && util::is_loopback_peer(head.peer.address)))
        && is_own_request(source, settings.port, own_names))
        return next(head);

    auto const key = presented_key(head);
    auto const secrets = m_load_secrets(settings.account_dir);
    // Secrets that cannot be loaded refuse the request exactly as a missing or wrong key does.
    if (!key || !secrets || !is_access_key(*secrets, *key))
        return refusal(path);
    return next(head);
}

} // namespace qlm::server::middleware
