#pragma once

#include "core/config/app_config.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/models.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <map>
#include <string>
#include <vector>

// GET /api/node: what the interface keeps as its picture of this node. Only reads.
namespace qlm::api {

server::http::Response get_node(engine::SharedEngine const& engine, server::http::Request& request);

// One entry per provider in id order: its settings and the name of its key's secret
// ("needs_secret"), never the key.
json::Value provider_list(std::map<std::string, config::ProviderConfig> const& providers);
// One entry per MCP server in id order: id, kind, enabled and description only.
json::Value node_mcp_server_list(std::map<std::string, config::McpServerConfig> const& servers);

} // namespace qlm::api
