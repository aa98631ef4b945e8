#pragma once

#include "core/chat/chat.hpp"
#include "core/config/mcp_settings.hpp"
#include "core/config/provider_settings.hpp"
#include "core/config/runner_settings.hpp"
#include "core/json/json_value.hpp"
#include "core/runners/runners.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

// The entries of the lists that the model, tool and runner screens and other programs read, one
// element each; members in name order. No entry holds a key or secret.
namespace qlm::api {

// A provider of GET /api/node: its settings, and in "needs_secret" the name of the secrets entry
// that holds its key.
json::Value provider_entry(std::string_view id, config::ProviderConfig const& provider);
// An MCP server of GET /api/mcp: {"config": every field as stored, "id"}.
json::Value mcp_server_entry(std::string_view id, config::McpServerConfig const& server);
// An MCP server of GET /api/node: description, enabled, id and kind only.
json::Value node_mcp_server_entry(std::string_view id, config::McpServerConfig const& server);
// A runner of GET /api/runners: {"config", "status"}, the status with the last 5 log lines.
json::Value runner_entry(config::RunnerConfig const& runner, runners::RunnerTable& table);
// A model of GET /api/serve/v1/models, owned by "this computer".
json::Value served_model_entry(chat::ModelEntry const& model);

inline constexpr std::size_t RUNNER_ENTRY_LOG_LINES = 5;

// The backups of the settings screen: each entry of the folder (not its subfolders) that
// `read_entry` accepts, in listing order. A folder that cannot be opened gives none.
std::vector<json::Value> local_backup_files_step(std::filesystem::path const& folder,
    std::function<std::optional<json::Value>(std::filesystem::directory_entry const&)> const& read_entry);

} // namespace qlm::api
