#pragma once

#include "core/account/backup.hpp"
#include "core/builtins/context.hpp"
#include "core/chat/chat.hpp"
#include "core/config/agent_spec.hpp"
#include "core/config/mail_settings.hpp"
#include "core/config/mcp_settings.hpp"
#include "core/config/office_settings.hpp"
#include "core/config/provider_settings.hpp"
#include "core/config/runner_settings.hpp"
#include "core/config/secrets.hpp"
#include "core/json/json_value.hpp"
#include "core/runners/runners.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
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
inline constexpr std::size_t RUNNER_ENTRY_LOG_LINES = 5;
json::Value runner_entry(config::RunnerConfig const& runner, runners::RunnerTable& table);
// A model of GET /api/serve/v1/models, owned by "this computer".
json::Value served_model_entry(chat::ModelEntry const& model);

// What the tool groups that need something set up have of it.
struct ToolReadiness {
    bool folder_shared = false; // "files"
    bool phone_set_up = false; // "phone"
    bool media_downloaded = false; // "media"
    bool mail_added = false; // "email"
    bool screen_reached = false; // "desktop"
};

// One entry per group: {"group", "missing" (what it lacks when it is not ready, given either way),
// "ready", "tools"}, and for a group of the group table the page's "name", "explain" and, where it
// differs on a phone, "phone_name"; a group is ready when this computer meets its need.
json::Value tool_group_entries(std::span<std::string const> groups, ToolReadiness const& readiness,
    builtins::BuiltinContext const* context);
// {"description", "name"} per tool, in order.
json::Value tool_entries(std::span<chat::ToolDef const> tools);

// One entry per stored access key (a secret named "api_key_" and its label): {"hint", "label"}.
// The hint is "…" and the key's last four characters, or "…" alone for a key of four characters
// or fewer, which would show the whole key.
json::Value access_key_entries(config::Secrets const& secrets);

// A model file found on disk, and a file of a listed folder.
struct FoundFile {
    std::filesystem::path path;
    std::uint64_t size = 0;
};
struct FolderFile {
    std::string name;
    std::uint64_t size = 0;
};
// {"path", "size"} and {"name", "size"} per file, in order.
json::Value gguf_file_entries(std::span<FoundFile const> files);
json::Value dir_file_entries(std::span<FolderFile const> files);

// The keys of the models; of the cloud models only.
std::set<std::string> model_names(std::span<chat::ModelEntry const> models);
std::set<std::string> selected_model_names(std::span<chat::ModelEntry const> models);

// An e-mail account of GET /api/email; its password, auth and label are not written.
json::Value email_account_entry(std::string_view id, config::EmailAccount const& account);
// A calendar account of GET /api/calendars: `signed_in` when a password is set and, for a
// "secret:" reference, the secrets (none when they could not be read) hold that entry.
json::Value calendar_account_entry(
    std::string_view id, config::CalendarAccount const& account, config::Secrets const* secrets);
// An agent of GET /api/office: `elsewhere` when it lives on another computer; its line's status.
json::Value office_agent_entry(std::string_view slug, config::AgentSpec const& spec, std::string_view node_id,
    std::map<std::string, office::OfficeLineStatus, std::less<>> const& lines);
// An agent of GET /api/phone/config.
json::Value agent_name_slug_entry(std::string_view slug, config::AgentSpec const& spec);

// The backups of the settings screen: each entry of the folder (not its subfolders) that
// `read_entry` accepts, in listing order. A folder that cannot be opened gives none.
std::vector<json::Value> local_backup_files_step(std::filesystem::path const& folder,
    std::function<std::optional<json::Value>(std::filesystem::directory_entry const&)> const& read_entry);

// A file of GET /api/account/backup/local: {"file", "mine", "name", "size", "when"}, "when" in
// whole seconds since 1970. None for a name not ending ".qlmbackup", metadata that cannot be read
// or a time before 1970.
std::optional<json::Value> local_backup_file_entry(std::filesystem::directory_entry const& entry, bool mine);
// {"id", "name"} for each part a backup can hold, in order.
json::Value id_name_entries(std::span<account::BackupPart const> parts);

} // namespace qlm::api
