/*
 * Offers the local models through a chat completions route and a model list. A completion request
 * is parsed, its model name resolved to a file with settings, the local server brought up for that
 * file, the body adjusted to those settings, and the answer relayed piece by piece. That order is
 * needed: the server must be up before the relay connects, and the adjusted body uses the resolved
 * model. The model list takes another path, through the provider registry.
 */
#include "server/routes/serve.hpp"

#include "core/http/http_client.hpp"
#include "core/json/json.hpp"
#include "core/local/runner.hpp"
#include "core/providers/registry.hpp"
#include "server/api/answer.hpp"
#include "server/http/body.hpp"
#include "server/http/relay.hpp"
#include "server/routes/list_entries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace qlm::api {

namespace {

constexpr std::string_view SERVED_PROVIDER = "local";
constexpr std::string_view SYSTEM_ROLE = "system";

std::string completions_url()
{
    return fmt::format("http://127.0.0.1:{}/v1/chat/completions", local::RUNNER_PORT);
}

// What a header value may hold to be passed on: visible ASCII, spaces and tabs.
bool is_printable(std::string_view value)
{
    // An empty value passes. CR and LF fail, so a value that is passed on cannot end its header
    // line and begin another. Bytes above 126 fail whether char is signed or not.
    return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

bool is_system_message(json::Value const& message)
{
    return message.is_object() && message["role"].as_string() == SYSTEM_ROLE;
}

void put_system_text(json::Array& messages, local::ResolvedModel const& model)
{
    // Only the first message is looked at; a system message further down does not count.
    bool const has_system = !messages.empty() && is_system_message(messages[0]);
    if (model.system && has_system) {
        auto& first = messages[0].object();
        // The model's text goes ahead of the caller's: "Be brief." and "Use French." become "Be
        // brief.", an empty line, then "Use French."
        auto const old = first["content"].as_string().value_or("");
        first.insert_or_assign("content", fmt::format("{}\n\n{}", *model.system, old));
        return;
    }
    // The caller's own system message stays as it is when the model has no text to add. Without
    // one, a message is placed in front if the model has a text or asks for a blank one, whose
    // content is then "".
    if (has_system || (!model.system && !model.blank_system))
        return;
    json::Array placed;
    placed.reserve(messages.size() + 1);
    placed.push_back(json::Object {{"content", model.system.value_or("")}, {"role", SYSTEM_ROLE}});
    for (auto& message : messages)
        placed.push_back(std::move(message));
    messages = std::move(placed);
}

} // namespace

void adjust_served_body(json::Object& body, local::ResolvedModel const& model)
{
    body.insert_or_assign("model", model.file);
    if (auto* messages = body.find("messages"); messages && messages->is_array())
        put_system_text(messages->array(), model);
    auto const* temperature = body.find("temperature");
    // A null counts as missing and takes the model's value, while a temperature of 0 is the
    // caller's choice and stays.
    if ((!temperature || temperature->is_null()) && model.temperature) {
        auto const wider = static_cast<double>(*model.temperature);
        // JSON has no form for infinity or NaN, so such a value is written as null.
        body.insert_or_assign("temperature", std::isfinite(wider) ? json::Value(wider) : json::Value());
    }
}

Response relay_completion(std::string url, std::string body)
{
    http::Request request {.method = "POST", .url = std::move(url), .body = std::move(body)};
    request.headers.add("content-type", std::string(JSON_CONTENT_TYPE));
    request.options.connect_timeout = SERVE_CONNECT_LIMIT;
    // The request goes to the given URL only; a redirect is handed back to the caller like any
    // other answer.
    request.options.follow_redirects = false;
    auto stream = http::open(request);
    if (!stream)
        return error_response(stream.error());
    // Status and type are read before the stream is moved into the answer's body further down.
    auto const status = stream->status();
    auto const type = stream->headers().get("content-type");
    Response answer;
    // A status outside three digits, such as 0, is no valid HTTP status and is answered as 502.
    answer.status = status >= 100 && status <= 999 ? static_cast<std::uint16_t>(status) : 502;
    answer.headers.add("content-type", std::string(type && is_printable(*type) ? *type : JSON_CONTENT_TYPE));
    // The first piece waits here and leaves with the head, in one write and one wake-up of the
    // caller; llama-server sends its head with its first piece anyway.
    auto first = stream->next_chunk();
    // Two questions in one: whether the read succeeded, and whether it brought a piece or the end
    // of the stream.
    if (first && *first) {
        answer.body = std::move(**first);
        answer.stream = server::http::client_stream_body(std::move(*stream));
    } else {
        // An answer that ended or broke off before any piece is given as its stream gives it.
        answer.stream = [first = std::move(first)](std::stop_token const&) { return first; };
    }
    return answer;
}

Response serve_chat_completion(engine::Engine const& engine, std::string_view body)
{
    auto parsed = QLM_API_TRY(json::parse_bytes(body));
    // JSON that is no object leaves `request` empty, so it is refused below for its missing model,
    // as is a model that is no text.
    json::Object request;
    if (parsed.is_object())
        request = std::move(parsed.object());
    auto const* member = request.find("model");
    // A copy, because adjust_served_body later replaces this member with the file.
    std::string const model(member ? member->as_string().value_or("") : "");
    // An empty model would name the models folder itself and stop the served model for a start
    // that cannot succeed.
    if (model.empty())
        return error_response(Error("model is required"));
    auto const resolved = QLM_API_TRY(local::resolve_model(*engine.local, model));
    QLM_API_TRY(local::ensure_server(*engine.local, resolved.file, resolved.template_file, resolved.ctx));
    adjust_served_body(request, resolved);
    return relay_completion(completions_url(), json::to_string(request));
}

Response get_serve_v1_models(engine::SharedEngine const& engine, Request&)
{
    auto const provider = providers::find(*engine::registry(*engine), SERVED_PROVIDER);
    json::Array data;
    // Without a "local" provider the list is empty, not an error; a provider that fails to list
    // its models does give an error.
    if (provider) {
        auto const models = QLM_API_TRY(provider->list_models());
        for (auto const& model : models)
            data.push_back(served_model_entry(model));
    }
    return json_response(json::Object {{"data", std::move(data)}, {"object", "list"}});
}

Response post_serve_v1_chat_completions(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(server::http::raw_body(request));
    return serve_chat_completion(*engine, body);
}

} // namespace qlm::api
