#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

// What the account keeps besides its agents and chats: the shared skills (/api/skills), the team
// memory (/api/team-memory), the recently-deleted bin (/api/trash) and the interface wordings
// (/api/content).
namespace qlm::api {

using server::http::Request;
using server::http::Response;

Response get_skills(engine::SharedEngine const& engine, Request& request);
Response get_skills_one(engine::SharedEngine const& engine, Request& request);
Response post_skills(engine::SharedEngine const& engine, Request& request);
Response delete_skills(engine::SharedEngine const& engine, Request& request);
Response post_skills_import(engine::SharedEngine const& engine, Request& request);

Response get_team_memory(engine::SharedEngine const& engine, Request& request);
Response post_team_memory(engine::SharedEngine const& engine, Request& request);

Response get_trash(engine::SharedEngine const& engine, Request& request);
Response post_trash_purge(engine::SharedEngine const& engine, Request& request);
Response post_trash_restore(engine::SharedEngine const& engine, Request& request);

Response get_content(engine::SharedEngine const& engine, Request& request);

} // namespace qlm::api
