#pragma once

#include "core/codec/record_table.hpp"
#include "core/json/json_value.hpp"
#include "core/toml/toml_io_error.hpp"
#include "core/toml/toml_io_value.hpp"

#include <cstdint>
#include <string>

// The node and server sections of config.toml: this computer's identity, and where its HTTP server
// listens and whether callers from other computers need an access key.
namespace qlm::config {

struct NodeConfig {
    std::string id;
    std::string name;

    friend bool operator==(NodeConfig const&, NodeConfig const&) = default;
};
QLM_RECORD(NodeConfig, field(&Self::id, "id", required), field(&Self::name, "name", required));

inline constexpr char DEFAULT_BIND[] = "0.0.0.0";
inline constexpr std::uint16_t DEFAULT_PORT = 7788;

struct ServerConfig {
    std::string bind = DEFAULT_BIND;
    std::uint16_t port = DEFAULT_PORT;
    bool require_auth = false;

    friend bool operator==(ServerConfig const&, ServerConfig const&) = default;
};
QLM_RECORD(ServerConfig, field(&Self::bind, "bind", defaulted(DEFAULT_BIND)),
    field(&Self::port, "port", defaulted(DEFAULT_PORT)),
    field(&Self::require_auth, "require_auth", defaulted));

toml::Decoded<NodeConfig> node_config_from_toml(toml::Value const& value);
json::Value node_config_to_value(NodeConfig const& node);
toml::Decoded<ServerConfig> server_config_from_toml(toml::Value const& value);

} // namespace qlm::config
