#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

// The people routes: the contacts of the account with this device's verified marks.
namespace qlm::api {

// The device's person key is made or opened first (its failure is not told), then "people_list"
// is answered with each contact's "verified" mark; an answer without "people" gets "people": null.
server::http::Response get_people(engine::SharedEngine const& engine, server::http::Request& request);

// Invitations, answers, removals and handles: the body's members passed to the service's op as
// they came, its answer passed back unchanged.
server::http::Response post_people_invite(engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response post_people_answer(engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response post_people_remove(engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response post_people_handle(engine::SharedEngine const& engine, server::http::Request& request);

// The safety codes: GET shows this person's code for a contact ({"code", "name", "verified"});
// POST takes the code the contact read out, compares its digits with the contact's own code for
// this person and marks the contact's present key verified.
server::http::Response get_people_verify(engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response post_people_verify(engine::SharedEngine const& engine, server::http::Request& request);

} // namespace qlm::api
