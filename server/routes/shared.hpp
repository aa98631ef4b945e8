#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

// The shared-chat routes under /api/shared: the chats and their messages, who is in them, the
// person's messages, the agents' held answers and the full-send switch. Each is one operation of
// the people module; none is relayed to another computer.
namespace qlm::api {

server::http::Response get_shared(engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response get_shared_messages(
    engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response post_shared_delete(engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response post_shared_from_session(
    engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response post_shared_add(engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response post_shared_remove(engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response post_shared_send(engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response get_shared_held(engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response post_shared_release(
    engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response post_shared_full_send(
    engine::SharedEngine const& engine, server::http::Request& request);

} // namespace qlm::api
