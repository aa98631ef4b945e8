#include "server/routes/tool_servers.hpp"

#include "core/builtins/builtins.hpp"
#include "core/computer/computer.hpp"
#include "core/config/secrets.hpp"
#include "core/mcp/mcp.hpp"
#include "core/media/media.hpp"
#include "core/util/text_pieces.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/bodies/settings.hpp"
#include "server/routes/config_change.hpp"
#include "server/routes/list_entries.hpp"
#include "server/routes/route_common.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qlm::api {

namespace {

// A bearer token sent in the clear goes into secrets.toml under the name the settings form uses,
// and the server keeps its reference, so neither config.toml nor the list shows it.
Result<> keep_auth_secret(
    engine::Engine const& engine, std::string const& id, config::McpServerConfig& server)
{
    if (!server.auth || server.auth->empty() || server.auth->starts_with(SECRET_REF))
        return {};
    auto const name = fmt::format("mcp_{}_token", id);
    QLM_TRY(config::update_secrets(engine.paths.account_dir, [&](config::Secrets& secrets) -> Result<> {
        secrets.insert_or_assign(name, *server.auth);
        return {};
    }));
    server.auth = std::string(SECRET_REF) + name;
    return {};
}

// Images can be made here: by the cloud service, by another computer, or by a model on disk.
bool media_downloaded(config::MediaConfig const& media, config::DataPaths const& paths)
{
    if (media::uses_cloud_service(media, "image"))
        return true;
    if (auto on = media.on.find("image"); on != media.on.end() && !on->second.empty())
        return true;
    return media.image_model && media::model_disk_size(paths, *media.image_model) > 0;
}

ToolReadiness readiness_of(config::AppConfig const& config, config::DataPaths const& paths)
{
    auto const& phone = config.phone;
    return ToolReadiness {
        .folder_shared = !config.tools.roots.empty(),
        .phone_set_up = phone.enabled && phone.api_secret && !phone.numbers.empty() && phone.agent,
        .media_downloaded = media_downloaded(config.media, paths),
        .mail_added
        = std::ranges::any_of(config.email, [](auto const& account) { return account.second.enabled; }),
        // A node without a display (a server, or one started without a desktop session) has no
        // screen for the desktop tools to see or drive.
        .screen_reached = computer::available(),
    };
}

} // namespace

Response get_mcp(engine::SharedEngine const& engine, Request&)
{
    std::vector<json::Value> entries;
    {
        auto const config = engine->config.read();
        for (auto const& [id, server] : config->mcp)
            entries.push_back(mcp_server_entry(id, server));
    }
    return json_list_response(entries);
}

Response post_mcp(engine::SharedEngine const& engine, Request& request)
{
    auto body = QLM_API_TRY(json_body<bodies::UpsertMcp>(request));
    auto const id = util::slugify(body.id);
    if (id.empty())
        return error_response(400, "server id is empty");
    QLM_API_TRY(keep_auth_secret(*engine, id, body.config));
    QLM_API_TRY(change_config(*engine, [&](config::AppConfig& config) -> Result<> {
        config.mcp.insert_or_assign(id, body.config);
        return {};
    }));
    QLM_API_TRY(engine::reload_config(*engine));
    return json_response(json::Object {{"ok", true}, {"id", id}});
}

Response delete_mcp(engine::SharedEngine const& engine, Request& request)
{
    auto const id = id_of(request);
    QLM_API_TRY(change_config(*engine, [&](config::AppConfig& config) -> Result<> {
        config.mcp.erase(id);
        return {};
    }));
    QLM_API_TRY(engine::reload_config(*engine));
    return json_response(json::Object {{"ok", true}});
}

Response get_mcp_tools(engine::SharedEngine const& engine, Request& request)
{
    auto const id = id_of(request);
    auto const context = engine::tool_context(*engine);
    if (!context || !context->mcp)
        return error_response(400, fmt::format("no MCP server '{}' in config", id));
    // A connection of this request's own: the turns' cached one is neither used nor replaced.
    auto hub = *context->mcp;
    hub.connections = std::make_shared<mcp::McpHub::Connections>();
    // The settings screen lists a disabled server's tools too; only turns leave it alone.
    if (auto server = hub.servers.find(id); server != hub.servers.end())
        server->second.enabled = true;
    auto const connection = QLM_API_TRY(mcp::connect_server(hub, id));
    auto tools = connection->list_tools();
    if (!tools)
        return error_response(mcp::list_tools_error(id, tools.error()));
    std::string body;
    mcp::tool_entries_to_json(body, mcp::tool_entries(id, *tools));
    return detail::json_text_response(std::move(body));
}

Response get_tools_groups(engine::SharedEngine const& engine, Request&)
{
    auto const context = engine::tool_context(*engine);
    auto const readiness = readiness_of(*engine->config.read(), engine->paths);
    auto const* builtin = context ? context->builtin.get() : nullptr;
    auto groups = builtins::tool_groups(builtin);
    // The email group always shows, not ready when no account is enabled.
    if (std::ranges::find(groups, "email") == groups.end()) {
        auto const phone = std::ranges::find(groups, "phone");
        groups.insert(phone == groups.end() ? groups.end() : std::next(phone), "email");
    }
    json::Array servers;
    if (context && context->mcp) {
        for (auto const& [id, server] : context->mcp->servers)
            if (server.enabled)
                servers.push_back(id);
    }
    return json_response(json::Object {
        {"builtin", tool_group_entries(groups, readiness, builtin)},
        {"mcp", std::move(servers)},
    });
}

} // namespace qlm::api
