/*
 * Opens connections to the configured MCP servers, over HTTP or by starting a local program, and
 * shares them through the hub's map by server id. A lookup in the map comes first; only when it
 * finds nothing is the configuration read and a connection made and stored. The map's mutex guards
 * each access here but is not held while connecting or while a connection is released. The helpers
 * at the end build the search path entries and word the errors.
 */
#include "core/mcp/mcp.hpp"

#include "core/base/text.hpp"
#include "core/config/secret_refs.hpp"
#include "core/mcp/detail.hpp"
#include "core/runtime/runtime.hpp"

#include <cstdlib>

namespace qlm::mcp {

namespace {

std::string node_path_env()
{
    char const* value = std::getenv("PATH");
    if (!value || !text::is_valid_utf8(value))
        return "";
    return value;
}

Result<std::shared_ptr<Connection>> connect_http(
    McpHub const& hub, std::string const& id, config::McpServerConfig const& server)
{
    if (!server.url)
        return failf(ErrorKind::InvalidInput, "MCP server '{}': url missing", id);
    detail::HttpStart start {*server.url, std::nullopt};
    if (server.auth) {
        auto bearer = resolve_secret_ref(hub.secrets, *server.auth);
        // A reference that resolves to an empty string leaves the bearer unset, not set to an
        // empty value.
        if (!bearer.empty())
            start.bearer = std::move(bearer);
    }
    auto client = detail::connect_http(std::move(start), hub.limits);
    if (!client)
        return fail(connect_failed_error(id, client.error()));
    return client;
}

Result<std::shared_ptr<Connection>> start_stdio(
    McpHub const& hub, std::string const& id, config::McpServerConfig const& server)
{
    if (!server.command)
        return failf(ErrorKind::InvalidInput, "MCP server '{}': command missing", id);
    auto path_env = node_path_env();
    // Checked before anything is started, so the user is told which runtime is needed instead of
    // seeing a failed start.
    if (auto part = runtime::part_needed_for_command(hub.data_root, *server.command))
        return failf(ErrorKind::NotFound,
            "MCP server '{}' needs the {} runtime, which is not installed yet. Open Settings › "
            "Tools & servers and it installs itself.",
            id, *part == "node" ? "Node.js" : "Python");

    detail::StdioStart start {runtime::resolve_command(hub.data_root, *server.command), server.args, {}};
    // These folders go ahead of the inherited PATH: with "/a" and "/b" kept and a PATH of
    // "/usr/bin", the value is "/a:/b:/usr/bin". When neither exists, PATH is not set here.
    auto kept = existing_paths(
        {runtime::node_program(hub.data_root, "node").parent_path(), runtime::uv_dir(hub.data_root)});
    if (!kept.empty()) {
        std::string value;
        for (auto const& folder : kept)
            value += folder + ":";
        start.env["PATH"] = value + path_env;
    }
    // After PATH, so that an env entry named PATH wins.
    for (auto const& [name, value] : server.env)
        start.env[name] = resolve_secret_ref(hub.secrets, value);

    auto process = QLM_TRY(detail::spawn_stdio(std::move(start)));
    auto client = detail::stdio_client(std::move(process), hub.limits);
    if (!client)
        return fail(start_failed_error(id, client.error()));
    return client;
}

} // namespace

// The lock is released while connecting, so a slow server does not hold up callers for other
// servers. Two callers can therefore connect to the same server at once; the later one to finish
// takes the slot, and the earlier caller's pointer stays valid because ownership is shared.
Result<std::shared_ptr<Connection>> connect_server(McpHub const& hub, std::string const& id)
{
    {
        std::lock_guard lock(hub.connections->mutex);
        if (auto it = hub.connections->by_server.find(id); it != hub.connections->by_server.end())
            return it->second;
    }
    auto entry = hub.servers.find(id);
    if (entry == hub.servers.end())
        return failf(ErrorKind::NotFound, "no MCP server '{}' in config", id);
    auto const& server = entry->second;
    if (!server.enabled)
        return failf(ErrorKind::InvalidInput, "MCP server '{}' is disabled", id);

    auto client = QLM_TRY(
        server.kind == config::McpKind::http ? connect_http(hub, id, server) : start_stdio(hub, id, server));
    std::shared_ptr<Connection> replaced;
    {
        std::lock_guard lock(hub.connections->mutex);
        auto& slot = hub.connections->by_server[id];
        replaced = std::exchange(slot, client);
    }
    // A connection another caller made meanwhile closes here, outside the lock.
    replaced.reset();
    return client;
}

void drop_connection(McpHub const& hub, std::string const& id)
{
    // Declared outside the locked block so that the reference is released after the mutex. The
    // connection itself lives on while another caller still holds it.
    std::shared_ptr<Connection> dropped;
    {
        std::lock_guard lock(hub.connections->mutex);
        auto it = hub.connections->by_server.find(id);
        if (it == hub.connections->by_server.end())
            return;
        dropped = std::move(it->second);
        hub.connections->by_server.erase(it);
    }
}

std::string resolve_secret_ref(config::Secrets const& secrets, std::string const& value)
{
    return config::resolve_secret_ref(secrets, value);
}

// Keeps the order of the candidates, which decides the search order in PATH. A path that cannot be
// checked counts as missing, as the error code is ignored.
std::vector<std::string> existing_paths(std::vector<std::filesystem::path> const& candidates)
{
    std::vector<std::string> kept;
    for (auto const& candidate : candidates) {
        std::error_code code;
        if (std::filesystem::exists(candidate, code))
            kept.push_back(text::to_valid_utf8(candidate.native()));
    }
    return kept;
}

// Like the two below, keeps the kind of the cause, so callers can still tell errors apart by kind
// after the server's id is added to the text.
Error start_failed_error(std::string_view id, Error const& cause)
{
    return Error::format(cause.kind(), "MCP '{}' start failed: {}", id, cause.full_text());
}

Error connect_failed_error(std::string_view id, Error const& cause)
{
    return Error::format(cause.kind(), "MCP '{}' connect failed: {}", id, cause.full_text());
}

Error list_tools_error(std::string_view id, Error const& cause)
{
    return Error::format(cause.kind(), "MCP '{}' list tools: {}", id, cause.full_text());
}

} // namespace qlm::mcp
