#pragma once

#include "core/builtins/context.hpp"
#include "core/config/app_config.hpp"
#include "core/config/data_dir.hpp"
#include "core/config/secrets.hpp"
#include "core/mcp/mcp.hpp"
#include "core/store/store.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

// What the tools need of the settings and secrets, copied once per build. A change to config.toml
// or secrets.toml reaches the tools only through a new context (engine::reload_config).
namespace qlm::tools {

// The MCP client's part of the context: the servers, the secrets and the shared connections.
using McpContext = mcp::McpHub;

// One value, replaced whole.
struct ToolContext {
    std::shared_ptr<McpContext const> mcp;
    std::shared_ptr<builtins::BuiltinContext const> builtin;
};
using SharedToolContext = std::shared_ptr<ToolContext const>;

// Never fails: it only copies. `node_port` is the Engine's listening port, which the web tools
// keep away from; `store` the Engine's store, through which the tools save into a chat's files.
ToolContext build_context(config::AppConfig const& config, config::Secrets const& secrets,
    std::shared_ptr<config::DataPaths const> shared_paths, config::DataPaths const& paths,
    std::shared_ptr<std::atomic<std::uint16_t> const> node_port = nullptr,
    std::optional<store::Store> store = std::nullopt);

} // namespace qlm::tools
