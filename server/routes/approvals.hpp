#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/routes/chat_home.hpp"

// POST /api/approvals/:id: the person's answer to a tool call that a running turn waits on, here
// or, for a chat whose turn runs on another computer, there.
namespace qlm::api {

inline constexpr char APPROVAL_GONE_TEXT[] = "That request has already been answered or has expired.";

server::http::Response post_approvals(engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response answer_approval(
    engine::SharedEngine const& engine, server::http::Request& request, AccountNodes const& nodes);

} // namespace qlm::api
