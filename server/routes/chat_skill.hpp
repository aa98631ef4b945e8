#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <string>
#include <string_view>

// POST /api/sessions/:id/skill: a finished chat distilled by its own model into a SKILL.md, shared
// or the chat agent's own. It runs here, on this computer's copy of the chat.
namespace qlm::api {

using server::http::Request;
using server::http::Response;

Response post_sessions_skill(engine::SharedEngine const& engine, Request& request);

// The model's reply without white space and Markdown fences around it.
std::string clean_skill_text(std::string_view reply);

} // namespace qlm::api
