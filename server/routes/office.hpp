#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

// The settings routes of the RO Zezozo line: its address, switch and line key, how each agent's
// line stands, and who may open the office settings.
namespace qlm::api {

server::http::Response get_office(engine::SharedEngine const& engine, server::http::Request& request);
// The line key is stored among the secrets, never shown; a refused address changes nothing.
server::http::Response post_office(engine::SharedEngine const& engine, server::http::Request& request);
// Each question to the account service gives up after 8 seconds and then counts as no.
server::http::Response get_office_access(engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response post_office_notify(engine::SharedEngine const& engine, server::http::Request& request);

} // namespace qlm::api
