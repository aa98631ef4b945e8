/*
 * Answers the requests that list, create and remove access keys, store secrets, and change the
 * server settings and the default model. Access keys share one secrets map with the other secrets
 * in the account folder, set apart by a name prefix. Secrets are edited in a callback given to
 * config::update_secrets, settings in one given to change_config. Request bodies are parsed and
 * checked before either callback runs.
 */
#include "server/routes/access.hpp"

#include "core/base/ids.hpp"
#include "core/config/app_config.hpp"
#include "core/config/secrets.hpp"
#include "core/engine/models.hpp"
#include "core/util/text_pieces.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/bodies/settings.hpp"
#include "server/middleware/access_key.hpp"
#include "server/routes/config_change.hpp"
#include "server/routes/list_entries.hpp"
#include "server/routes/route_common.hpp"

#include <algorithm>
#include <string>

namespace qlm::api {

namespace {

// Has the type of the body's compact_at because std::min takes two arguments of one type.
constexpr std::uint8_t MAX_COMPACT_AT = 95;

// Creating and deleting both build the entry's name here, so they meet on the same one: "laptop"
// gives the prefix followed by "laptop".
std::string key_secret_name(std::string_view label)
{
    return std::string(server::middleware::ACCESS_KEY_PREFIX) + std::string(label);
}

} // namespace

Response get_auth_keys(engine::SharedEngine const& engine, Request&)
{
    auto const secrets = QLM_API_TRY(config::load_secrets(engine->paths.account_dir));
    return json_response(access_key_entries(secrets));
}

// The answer carries the slug, not the label as sent, because delete_auth_keys looks a key up by
// the exact stored label.
Response post_auth_keys(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::CreateKey>(request));
    auto const label = util::slugify(body.label);
    // Tested after slugify, so a label that slugs to nothing is refused too; otherwise its key
    // would be stored under the bare prefix.
    if (label.empty())
        return error_response(400, "label is empty");
    auto const key = ids::new_access_key();
    QLM_API_TRY(config::update_secrets(engine->paths.account_dir, [&](config::Secrets& secrets) -> Result<> {
        secrets[key_secret_name(label)] = key;
        return {};
    }));
    return json_response(json::Object {{"key", key}, {"label", label}, {"ok", true}});
}

Response delete_auth_keys(engine::SharedEngine const& engine, Request& request)
{
    auto const label = request.param("label").value_or("");
    QLM_API_TRY(config::update_secrets(engine->paths.account_dir, [&](config::Secrets& secrets) -> Result<> {
        // Erasing a name that is not in the map does nothing, which is why an unknown label still
        // gets ok.
        secrets.erase(key_secret_name(label));
        return {};
    }));
    return ok_response();
}

Response post_secrets(engine::SharedEngine const& engine, Request& request)
{
    auto body = QLM_API_TRY(json_body<bodies::SetSecret>(request));
    QLM_API_TRY(config::update_secrets(engine->paths.account_dir, [&](config::Secrets& secrets) -> Result<> {
        secrets[body.name] = body.value.value;
        return {};
    }));
    // Comes after the write so that the reload sees the new secret. If the reload fails, the
    // secret is already stored.
    QLM_API_TRY(engine::reload_config(*engine));
    return ok_response();
}

Response post_config_server(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::ServerSettings>(request));
    QLM_API_TRY(change_config(*engine, [&](config::AppConfig& settings) -> Result<> {
        // Starts from the current server settings, so a body with only a port keeps bind and
        // require_auth as they were.
        auto server = config::server_config(settings);
        if (body.bind)
            server.bind = *body.bind;
        if (body.port)
            server.port = *body.port;
        if (body.require_auth)
            server.require_auth = *body.require_auth;
        // compact_at belongs to the settings themselves, not to the server section. 97 is stored
        // as 95 and 80 stays 80; no lower bound is applied here.
        if (body.compact_at)
            settings.compact_at = std::min(*body.compact_at, MAX_COMPACT_AT);
        settings.server = server;
        return {};
    }));
    return json_response(json::Object {{"note", "bind and port apply on next start"}, {"ok", true}});
}

Response post_config_default_model(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::DefaultModel>(request));
    // The parsed form serves only as a test; the text is stored as sent.
    if (!engine::parse_model_ref(body.model))
        return error_response(400, "model must be provider/model");
    QLM_API_TRY(change_config(*engine, [&](config::AppConfig& settings) -> Result<> {
        settings.default_model = body.model;
        return {};
    }));
    return ok_response();
}

} // namespace qlm::api
