#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

// The downloads and installs under way or failed, as the one downloads table of the process holds
// them, and the person's pause.
namespace qlm::api {

using server::http::Request;
using server::http::Response;

// GET /api/downloads: every entry, ordered by key, each in the order of its record's fields.
Response get_downloads(engine::SharedEngine const& engine, Request& request);
// POST /api/downloads/pause {"key"}: {"ok": whether a running download was asked to pause}.
Response post_downloads_pause(engine::SharedEngine const& engine, Request& request);

} // namespace qlm::api
