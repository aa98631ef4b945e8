#pragma once

#include "core/codec/record_table.hpp"
#include "core/json/json_value.hpp"
#include "core/toml/toml_io_error.hpp"
#include "core/toml/toml_io_value.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The tool servers of config.toml that speak the Model Context Protocol, under their server ids.
namespace qlm::config {

enum class McpKind { stdio, http };
QLM_ENUM(McpKind, {McpKind::stdio, "stdio"}, {McpKind::http, "http"});

struct McpServerConfig {
    std::optional<std::string> label;
    McpKind kind = McpKind::stdio;
    std::optional<std::string> command;
    std::vector<std::string> args;
    // Values that begin with "secret:" name a secrets entry; they are resolved when the program starts.
    std::map<std::string, std::string> env;
    std::optional<std::string> url;
    std::optional<std::string> auth;
    bool enabled = true;
    std::string description;

    friend bool operator==(McpServerConfig const&, McpServerConfig const&) = default;
};
// The JSON forms leave `label` out when it is none and write the other optional texts as null.
QLM_RECORD(McpServerConfig, field(&Self::label, "label", defaulted, skip_none),
    field(&Self::kind, "kind", required), field(&Self::command, "command", defaulted),
    field(&Self::args, "args", defaulted), field(&Self::env, "env", defaulted),
    field(&Self::url, "url", defaulted), field(&Self::auth, "auth", defaulted),
    field(&Self::enabled, "enabled", defaulted(true)), field(&Self::description, "description", defaulted));

toml::Decoded<McpServerConfig> mcp_server_config_from_toml(toml::Value const& value);
toml::Value mcp_server_config_to_toml(McpServerConfig const& server);
// For the interface's list of servers.
json::Value mcp_server_config_to_value(McpServerConfig const& server);
// The field of a key in declared order from 0, or -1 for a key to skip.
int mcp_server_config_field(std::string_view key);

} // namespace qlm::config
