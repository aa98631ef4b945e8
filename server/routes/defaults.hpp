#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

// /api/defaults: the default model choices of defaults.json, shared by every computer of the
// account, with one computer's own list replacing the shared one there.
namespace qlm::api {

// GET: {"me", "all", "devices", "own", "in_use"}. The first GET without a defaults.json moves the
// older `default_model` setting into it.
server::http::Response get_defaults(engine::SharedEngine const& engine, server::http::Request& request);
// POST (`DefaultsSet`): replaces `all`, and the list of `device`; refuses a choice it cannot read
// with "{} is not a model this app knows" and writes nothing then.
server::http::Response post_defaults(engine::SharedEngine const& engine, server::http::Request& request);

} // namespace qlm::api
