#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/routes/chat_home.hpp"

#include <cstddef>

// A chat's files folder (sessions/<chat id>/files): the upload, which goes to the computer that
// serves the chat, and the list and download of this computer's copy.
namespace qlm::api {

using server::http::Request;
using server::http::Response;

inline constexpr std::size_t CHAT_FILE_LIMIT = 52'428'800;

Response post_sessions_files(engine::SharedEngine const& engine, Request& request);
Response get_sessions_files(engine::SharedEngine const& engine, Request& request);
Response get_sessions_files_one(engine::SharedEngine const& engine, Request& request);

// The upload with the account's computers given, for tests.
Response upload_with(engine::SharedEngine const& engine, Request& request, AccountNodes const& nodes);

} // namespace qlm::api
