#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

// The tools an agent can be given: the MCP tool servers of the settings (/api/mcp) with the tools
// one of them offers, and the built-in groups with their readiness (/api/tools/groups).
namespace qlm::api {

using server::http::Request;
using server::http::Response;

Response get_mcp(engine::SharedEngine const& engine, Request& request);
Response post_mcp(engine::SharedEngine const& engine, Request& request);
Response delete_mcp(engine::SharedEngine const& engine, Request& request);
Response get_mcp_tools(engine::SharedEngine const& engine, Request& request);
Response get_tools_groups(engine::SharedEngine const& engine, Request& request);

} // namespace qlm::api
