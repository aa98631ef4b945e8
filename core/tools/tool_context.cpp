#include "core/engine/tool_context.hpp"

#include "core/builtins/builtins.hpp"

namespace qlm::engine {

ToolContext build_context(config::AppConfig const& config, config::Secrets const& secrets,
    std::shared_ptr<config::DataPaths const> shared_paths, config::DataPaths const& paths)
{
    auto mcp = std::make_shared<McpContext>();
    mcp->data_root = paths.data_root;
    mcp->servers = config.mcp;
    mcp->secrets = secrets;
    mcp->connections = std::make_shared<McpContext::Connections>();

    auto builtin = std::make_shared<BuiltinContext>();
    builtin->roots = builtins::expand_folders(config.tools.roots);
    builtin->account_dir = paths.account_dir;
    builtin->data_root = paths.data_root;
    builtin->number_u64 = 120;
    builtin->number_i32 = 0;
    builtin->paths = std::move(shared_paths);
    builtin->email = config.email;
    builtin->calendars = config.calendars;
    builtin->secrets = secrets;
    return ToolContext {.mcp = std::move(mcp), .builtin = std::move(builtin)};
}

} // namespace qlm::engine
