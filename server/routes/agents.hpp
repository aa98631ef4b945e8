#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

// The agent routes under /api/agents: list, read, create and update an agent, its avatar, its
// instructions (prompt.md) and its memory (memory.md). Every slug from a path or a body is
// normalised before a folder is looked up or written.
namespace qlm::api {

using server::http::Request;
using server::http::Response;

Response get_agents(engine::SharedEngine const& engine, Request& request);
Response get_agents_one(engine::SharedEngine const& engine, Request& request);
Response post_agents(engine::SharedEngine const& engine, Request& request);
Response put_agents(engine::SharedEngine const& engine, Request& request);

Response get_agents_avatar(engine::SharedEngine const& engine, Request& request);
Response post_agents_avatar(engine::SharedEngine const& engine, Request& request);
Response get_agents_prompt(engine::SharedEngine const& engine, Request& request);
Response post_agents_prompt(engine::SharedEngine const& engine, Request& request);
Response get_agents_memory(engine::SharedEngine const& engine, Request& request);
Response post_agents_memory(engine::SharedEngine const& engine, Request& request);

inline constexpr std::size_t AVATAR_LIMIT = 5'242'880;

} // namespace qlm::api
