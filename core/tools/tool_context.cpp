/*
 * Copies settings, secrets and paths into two shared contexts, one for MCP and one for the
 * built-in tools. Both are filled while still mutable and then handed out as pointers to const, so
 * whoever holds a ToolContext keeps its values when a newer one is built.
 */
#include "core/tools/tool_context.hpp"

#include "core/builtins/builtins.hpp"

namespace qlm::tools {

ToolContext build_context(config::AppConfig const& config, config::Secrets const& secrets,
    std::shared_ptr<config::DataPaths const> shared_paths, config::DataPaths const& paths,
    std::shared_ptr<std::atomic<std::uint16_t> const> node_port, std::optional<store::Store> store)
{
    auto mcp = std::make_shared<McpContext>();
    mcp->data_root = paths.data_root;
    mcp->servers = config.mcp;
    mcp->secrets = secrets;
    // Each build makes a new connections object, which copies of the ToolContext share through the
    // hub.
    mcp->connections = std::make_shared<McpContext::Connections>();

    auto builtin = std::make_shared<builtins::BuiltinContext>();
    builtin->roots = builtins::expand_folders(config.tools.roots);
    builtin->account_dir = paths.account_dir;
    builtin->data_root = paths.data_root;
    builtin->process_timeout = std::chrono::seconds(120);
    builtin->node_port = std::move(node_port);
    builtin->paths = std::move(shared_paths);
    builtin->store = std::move(store);
    builtin->email = config.email;
    builtin->calendars = config.calendars;
    builtin->secrets = secrets;
    return ToolContext {.mcp = std::move(mcp), .builtin = std::move(builtin)};
}

} // namespace qlm::tools
