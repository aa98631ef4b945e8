#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <optional>

// The settings screen's phone section: the line's settings and event addresses, the recent
// activity, the test call and text, and the webhook on which the carrier posts its events.
namespace qlm::api {

server::http::Response get_phone_config(engine::SharedEngine const& engine, server::http::Request& request);
// A typed key, or a key written into `api_secret` itself, goes to secrets.toml; only its reference
// reaches config.toml.
server::http::Response post_phone_config(engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response get_phone_status(engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response post_phone_call(engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response post_phone_sms(engine::SharedEngine const& engine, server::http::Request& request);
// The query's key takes the access key's place: compared in constant time, never logged, and
// before the body is read (on the head alone, when the server asks).
server::http::Response post_phone_events(engine::SharedEngine const& engine, server::http::Request& request);
std::optional<server::http::Response> admit_phone_events(
    engine::SharedEngine const& engine, server::http::Request const& head);

} // namespace qlm::api
