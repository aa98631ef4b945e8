#pragma once

#include "core/engine/engine.hpp"
#include "core/json/json_value.hpp"
#include "core/local/provider.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <chrono>
#include <string>
#include <string_view>

// The node's OpenAI-compatible endpoint: the models of this computer's own llama-server for other
// programs and the account's other computers. A chat completion makes sure llama-server serves its
// model, then hands llama-server's own answer to the caller piece by piece as it arrives.
namespace qlm::api {

using server::http::Request;
using server::http::Response;

// Reaching llama-server on the loopback address; once connected, its answer may take as long as
// the model needs.
inline constexpr std::chrono::seconds SERVE_CONNECT_LIMIT {10};

// GET /api/serve/v1/models: {"object": "list", "data": [...]}, one served model entry per model
// the provider "local" lists, in its order; an empty list when the registry holds no "local".
Response get_serve_v1_models(engine::SharedEngine const& engine, Request& request);
// POST /api/serve/v1/chat/completions: the raw body, as serve_chat_completion answers it.
Response post_serve_v1_chat_completions(engine::SharedEngine const& engine, Request& request);

// Reads the body, resolves its model to a file of this computer, loads it in llama-server as the
// provider "local" does and relays the adjusted body. Refused before anything loads: a body that
// is not JSON (the reader's text) and a model that is missing, no text or empty ("model is
// required").
Response serve_chat_completion(engine::Engine const& engine, std::string_view body);

// The body as llama-server gets it: the resolved file as the model, the model's system text put
// before the caller's (or a blank system message where the built-in one is left out), and the
// model's temperature where the caller gives none.
void adjust_served_body(json::Object& body, local::ResolvedModel const& model);

// Posts the JSON body to `url` and answers with the status (502 when it is no valid status), the
// content type (application/json unless the answer has a printable one) and the body as it
// arrives. A body that cannot be sent is the 400 error answer with the client's text.
Response relay_completion(std::string url, std::string body);

} // namespace qlm::api
