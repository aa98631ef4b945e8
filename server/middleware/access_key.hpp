#pragma once

#include "core/base/result.hpp"
#include "core/config/node_settings.hpp"
#include "core/config/secret_refs.hpp"
#include "core/config/secrets.hpp"
#include "core/util/own_names.hpp"
#include "server/http/layer.hpp"
#include "server/middleware/rules.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The access-key layer: callers need an access key made in the settings unless they are on this
// computer and came from the node's own page (or from a program that sends no Origin). It decides
// on a request's head, before any byte of its body is read.
namespace qlm::server::middleware {

// What the check reads of the current Engine as a request begins.
struct AccessSettings {
    config::ServerConfig server {};
    // The node's listening port: its own page's origin carries it.
    std::uint16_t port = 0;
    // The folder whose secrets.toml holds the access keys.
    std::filesystem::path account_dir {};
};

// Exactly "127.0.0.1", "localhost" or "::1".
bool is_loopback_bind(std::string_view bind);

// The names a browser on this computer may use for the node (core/util keeps the one rule that
// the web tools follow too).
using util::OwnNames;

// The host of a Host header value ("127.0.0.1:7788", "[::1]", "localhost"), none when it is not
// of that form.
std::optional<std::string_view> host_of(std::string_view host_header);

// The headers of a request that tell where in a browser it came from.
struct RequestSource {
    std::optional<std::string_view> host {};
    std::optional<std::string_view> origin {};
    std::optional<std::string_view> fetch_site {};
};

// Whether a request that came from this computer came from the node's own page or from a program:
// its Host is a loopback or own name (any port), its Origin is absent or "http://" with such a
// name and the node's port, and its Sec-Fetch-Site is absent, "same-origin" or "none" (a browser
// sends no Origin with a picture or a plain GET of another page, but it does send that). This is
// what keeps another web page open in the person's browser from driving the node, directly or by
// a DNS name that points at 127.0.0.1.
bool is_own_request(
    RequestSource const& source, std::uint16_t port, std::function<OwnNames const&()> const& own_names);

// The first Authorization header's key when the header is visible ASCII (and tabs) and begins
// with exactly "Bearer ": the rest unchanged, possibly empty.
std::optional<std::string_view> bearer_key(http::Headers const& headers);

// The key a request presents: its bearer key; else the first query piece beginning "key=", the
// rest unchanged (not percent-decoded).
std::optional<std::string_view> presented_key(http::Request const& request);

// Secrets whose name begins with this are the access keys.
inline constexpr std::string_view ACCESS_KEY_PREFIX = config::ACCESS_KEY_PREFIX;

// Whether a presented key is the stored one: never an empty key, even where a stored key was left
// empty; compared in time that depends only on the lengths.
bool is_same_key(std::string_view stored, std::string_view presented);

// Whether the key is the value of a stored secret whose name begins "api_key_" (is_same_key).
bool is_access_key(config::Secrets const& secrets, std::string_view key);

class AccessKey final : public http::Layer {
public:
    using Settings = std::function<AccessSettings()>;
    using LoadSecrets = std::function<Result<config::Secrets>(std::filesystem::path const&)>;
    using Names = std::function<OwnNames()>;
    // Who may call a path under "/api/", as the route table says; every other path is open.
    using Rule = std::function<Access(std::string_view path)>;

    // The secrets are read anew for every request that needs a key, so a key made or removed in
    // the settings counts from the next request on.
    AccessKey(Settings settings, Rule rule, LoadSecrets load_secrets = config::load_secrets,
        Names names = OwnNames::of_this_computer);

    // Decided on the head alone. Refused: 401 {"error":"access key required"}, and for
    // /api/auth/check also "auth_required":true.
    std::optional<http::Response> admit(
        http::Request const& head, http::AdmitNext const& next) const override;

private:
    Settings m_settings;
    Rule m_rule;
    LoadSecrets m_load_secrets;
    Names m_names;
};

} // namespace qlm::server::middleware
