#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <optional>

// The automations of the settings (/api/triggers): listed, saved, removed and started by hand;
// and the web call through which an outside program starts one (/api/hooks/:id), the one route
// that needs no access key and checks the trigger's own token instead.
namespace qlm::api {

using server::http::Request;
using server::http::Response;

Response get_triggers(engine::SharedEngine const& engine, Request& request);
Response post_triggers(engine::SharedEngine const& engine, Request& request);
Response delete_triggers(engine::SharedEngine const& engine, Request& request);
Response post_triggers_fire(engine::SharedEngine const& engine, Request& request);
// The caller's token (and the hook) are checked before the body is read: on the head alone, when
// the server asks.
Response post_hooks(engine::SharedEngine const& engine, Request& request);
std::optional<Response> admit_hooks(engine::SharedEngine const& engine, Request const& head);

} // namespace qlm::api
