#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

// GET /api/account: what the page needs to know of the account at start, from this computer's
// settings alone.
namespace qlm::api {

server::http::Response get_account(engine::SharedEngine const& engine, server::http::Request& request);

} // namespace qlm::api
