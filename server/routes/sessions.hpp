#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/routes/chat_home.hpp"

// The chat routes under /api/sessions. The routes that may reach another computer of the account
// come in two forms: the handler, which asks the Engine's account, and the same work with the
// account's computers given.
namespace qlm::api {

using engine::SharedEngine;
using server::http::Request;
using server::http::Response;

// List, create, read and delete.
Response get_sessions(SharedEngine const& engine, Request& request);
Response get_sessions_with(SharedEngine const& engine, Request& request, AccountNodes const& nodes);
Response post_sessions(SharedEngine const& engine, Request& request);
Response create_session(SharedEngine const& engine, Request& request, AccountNodes const& nodes);
Response get_sessions_one(SharedEngine const& engine, Request& request);
Response delete_sessions(SharedEngine const& engine, Request& request);

// The road of one message: the turn's events as an event stream, or the home computer's answer.
Response post_sessions_send(SharedEngine const& engine, Request& request);
Response send_message(SharedEngine const& engine, Request& request, AccountNodes const& nodes);

// What the open chat's page polls.
Response get_sessions_messages(SharedEngine const& engine, Request& request);
Response messages_with(SharedEngine const& engine, Request& request, AccountNodes const& nodes);
Response get_sessions_live(SharedEngine const& engine, Request& request);
Response live_with(SharedEngine const& engine, Request& request, AccountNodes const& nodes);

// Title, model and move.
Response post_sessions_title(SharedEngine const& engine, Request& request);
Response post_sessions_model(SharedEngine const& engine, Request& request);
Response post_sessions_move(SharedEngine const& engine, Request& request);

// Context and compaction.
Response get_sessions_context(SharedEngine const& engine, Request& request);
Response post_sessions_compact(SharedEngine const& engine, Request& request);

// Interview mode and ratings.
Response get_sessions_interview(SharedEngine const& engine, Request& request);
Response post_sessions_interview(SharedEngine const& engine, Request& request);
Response interview_with(SharedEngine const& engine, Request& request, AccountNodes const& nodes);
Response get_sessions_ratings(SharedEngine const& engine, Request& request);

// Participants and whose folders a chat from another computer uses.
Response get_sessions_participants(SharedEngine const& engine, Request& request);
Response post_sessions_participants(SharedEngine const& engine, Request& request);
Response get_sessions_files_on(SharedEngine const& engine, Request& request);
Response files_on_with(SharedEngine const& engine, Request& request, AccountNodes const& nodes);
Response post_sessions_files_on(SharedEngine const& engine, Request& request);

// The chat id of the path.
std::string chat_id_of(Request const& request);

} // namespace qlm::api
