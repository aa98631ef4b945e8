#pragma once

#include "core/config/app_config.hpp"
#include "core/config/data_dir.hpp"
#include "core/config/secrets.hpp"
#include "core/mcp/mcp.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// What the tools need of the settings and secrets, copied once per build. A change to config.toml
// or secrets.toml reaches the tools only through a new context (engine::reload_config).
namespace qlm::engine {

// The MCP client's part of the context: the servers, the secrets and the shared connections.
using McpContext = mcp::McpHub;

// The built-in tools' part of the context.
struct BuiltinContext {
    // The `roots` of the [tools] section, in order, a leading "~/" expanded: the shared folders.
    std::vector<std::filesystem::path> roots;
    std::filesystem::path account_dir;
    std::filesystem::path data_root;
    // Two numbers whose use the built-in tools settle; every build sets them to 120 and 0.
    std::uint64_t number_u64 {120};
    std::int32_t number_i32 {0};
    std::shared_ptr<config::DataPaths const> paths;
    std::map<std::string, config::EmailAccount> email;
    std::map<std::string, config::CalendarAccount> calendars;
    config::Secrets secrets;
};

// One value, replaced whole.
struct ToolContext {
    std::shared_ptr<McpContext const> mcp;
    std::shared_ptr<BuiltinContext const> builtin;
};
using SharedToolContext = std::shared_ptr<ToolContext const>;

// Never fails: it only copies.
ToolContext build_context(config::AppConfig const& config, config::Secrets const& secrets,
    std::shared_ptr<config::DataPaths const> shared_paths, config::DataPaths const& paths);

} // namespace qlm::engine
