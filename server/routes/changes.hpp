#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

// GET /api/changes: the number the interface polls to learn that something changed.
namespace qlm::api {

// 200 {"stamp": the change counter}.
server::http::Response get_changes(engine::SharedEngine const& engine, server::http::Request& request);

} // namespace qlm::api
