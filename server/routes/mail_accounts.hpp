#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

// The settings routes of the person's mail accounts, calendars and Google sign-in. Passwords and
// refresh tokens stay in secrets.toml; the records hold "secret:" references to them.
namespace qlm::api {

server::http::Response get_email(engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response post_email(engine::SharedEngine const& engine, server::http::Request& request);
// Also removes the account's password and Google sign-in, so that a later account of that id
// finds neither.
server::http::Response delete_email(engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response post_email_test(engine::SharedEngine const& engine, server::http::Request& request);
// A stored credential is used only for the stored account's own server and user.
server::http::Response post_email_test_settings(
    engine::SharedEngine const& engine, server::http::Request& request);

server::http::Response get_calendars(engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response post_calendars(engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response delete_calendars(engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response post_calendars_test(
    engine::SharedEngine const& engine, server::http::Request& request);

// The redirect address carries the port the node is bound to.
server::http::Response get_oauth_google_config(
    engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response post_oauth_google_config(
    engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response post_oauth_google_start(
    engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response post_calendars_google_start(
    engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response get_oauth_google_callback(
    engine::SharedEngine const& engine, server::http::Request& request);

} // namespace qlm::api
