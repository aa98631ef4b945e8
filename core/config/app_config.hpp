#pragma once

#include "core/base/result.hpp"
#include "core/codec/record_table.hpp"
#include "core/config/account_settings.hpp"
#include "core/config/data_dir.hpp"
#include "core/config/mail_settings.hpp"
#include "core/config/mcp_settings.hpp"
#include "core/config/media_settings.hpp"
#include "core/config/node_settings.hpp"
#include "core/config/office_settings.hpp"
#include "core/config/phone_settings.hpp"
#include "core/config/provider_settings.hpp"
#include "core/config/runner_settings.hpp"
#include "core/config/speech_settings.hpp"
#include "core/config/sync_settings.hpp"
#include "core/config/trigger_settings.hpp"
#include "core/toml/toml_io_error.hpp"
#include "core/toml/toml_io_value.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// config.toml: the root record of an account's settings, read at start and written whole after
// every change.
namespace qlm::config {

struct AppConfig {
    NodeConfig node;
    SyncConfig sync;
    SpeechConfig speech;
    PhoneConfig phone;
    MediaConfig media;
    std::vector<RunnerConfig> runners;
    std::optional<std::string> training_python;
    AccountConfig account;
    ToolsConfig tools;
    std::map<std::string, McpServerConfig> mcp;
    std::vector<TriggerConfig> triggers;
    std::map<std::string, EmailAccount> email;
    std::map<std::string, CalendarAccount> calendars;
    // None means the defaults; readers go through server_config().
    std::optional<ServerConfig> server;
    std::map<std::string, ProviderConfig> providers;
    OfficeConfig office;
    // "provider/model", the model of last resort.
    std::optional<std::string> default_model;
    // The share of a context window, in percent, that a chat fills before it is compacted.
    std::optional<std::uint8_t> compact_at;

    friend bool operator==(AppConfig const&, AppConfig const&) = default;
};
QLM_RECORD(AppConfig, field(&Self::node, "node", required), field(&Self::sync, "sync", defaulted),
    field(&Self::speech, "speech", defaulted), field(&Self::phone, "phone", defaulted),
    field(&Self::media, "media", defaulted), field(&Self::runners, "runners", defaulted),
    field(&Self::training_python, "training_python", defaulted), field(&Self::account, "account", defaulted),
    field(&Self::tools, "tools", defaulted), field(&Self::mcp, "mcp", defaulted),
    field(&Self::triggers, "triggers", defaulted), field(&Self::email, "email", defaulted),
    field(&Self::calendars, "calendars", defaulted), field(&Self::server, "server", defaulted),
    field(&Self::providers, "providers", defaulted), field(&Self::office, "office", defaulted),
    field(&Self::default_model, "default_model", defaulted),
    field(&Self::compact_at, "compact_at", defaulted));

inline constexpr char CONFIG_FILE_NAME[] = "config.toml";
inline constexpr char THIS_COMPUTER[] = "This computer";

// The server section, or its defaults when there is none.
ServerConfig server_config(AppConfig const& config);

toml::Decoded<AppConfig> app_config_from_toml(toml::Value const& root);
// The whole file. Fails only for a value TOML cannot hold (an unsigned integer above 2^63 - 1).
Result<std::string> app_config_to_toml(AppConfig const& config);

// What a new account folder starts with: a fresh node id, the computer's name, the default server
// section and the local Ollama service.
AppConfig new_account_settings(std::string node_id, std::string node_name);

// The node name of a new account folder: the HOSTNAME variable when it is set (as it is), else
// the trimmed text of the host-name file; "This computer" for nothing, empty text or "localhost".
std::string default_node_name(std::optional<std::string> const& hostname_variable,
    std::filesystem::path const& hostname_file = "/etc/hostname");

// Reads config.toml of the account folder, creating it for a new folder; applies the one-time media
// correction and makes the node id that of the data root's node-id file (writing that file when it
// has none). Only a missing file counts as a new folder: any other failure to read it, and every
// parse or decode error, fails the load and leaves the file as it is.
Result<AppConfig> load_app_config(DataPaths const& paths);

// Writes config.toml whole, owner-only, through a temporary file: a failed save leaves the old file.
Result<> save_app_config(AppConfig const& config, DataPaths const& paths);

std::filesystem::path config_path(DataPaths const& paths);

} // namespace qlm::config
