#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

// What an agent owns beyond its own files: its projects (/api/agents/:slug/projects), its
// deletion into the bin with what happens to its work, and the import of a team from a folder.
namespace qlm::api {

using server::http::Request;
using server::http::Response;

Response get_agents_projects(engine::SharedEngine const& engine, Request& request);
Response post_agents_projects(engine::SharedEngine const& engine, Request& request);
Response get_agents_projects_one(engine::SharedEngine const& engine, Request& request);
Response put_agents_projects(engine::SharedEngine const& engine, Request& request);
Response get_agents_projects_instructions(engine::SharedEngine const& engine, Request& request);
Response post_agents_projects_instructions(engine::SharedEngine const& engine, Request& request);
Response post_agents_projects_delete(engine::SharedEngine const& engine, Request& request);

Response get_agents_delete_plan(engine::SharedEngine const& engine, Request& request);
Response post_agents_delete(engine::SharedEngine const& engine, Request& request);

Response post_agents_import_team_scan(engine::SharedEngine const& engine, Request& request);
Response post_agents_import_team_skipped(engine::SharedEngine const& engine, Request& request);
Response post_agents_import_team_starter(engine::SharedEngine const& engine, Request& request);
Response post_agents_import_team(engine::SharedEngine const& engine, Request& request);

} // namespace qlm::api
