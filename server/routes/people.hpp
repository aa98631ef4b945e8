#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

// The people routes: the contacts of the account with this device's verified marks.
namespace qlm::api {

// The device's person key is made or opened first (its failure is not told), then "people_list"
// is answered with each contact's "verified" mark; an answer without "people" gets "people": null.
server::http::Response get_people(engine::SharedEngine const& engine, server::http::Request& request);

} // namespace qlm::api
