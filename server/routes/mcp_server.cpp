#include "server/routes/mcp_server.hpp"

#include "core/base/version.hpp"
#include "core/config/watch_queue.hpp"
#include "core/json/json.hpp"
#include "server/api/answer.hpp"
#include "server/http/body.hpp"
#include "server/middleware/access_key.hpp"

#include <fmt/format.h>

namespace qlm::mcp_server {

namespace {

using server::http::Response;

constexpr std::string_view KEY_REQUIRED_TEXT
    = "A key is required. Make one for this app under Settings › Tools and servers › Connect an app.";

Response key_required()
{
    auto response = api::json_response(error_reply(json::Value(), KEY_REQUIRED, KEY_REQUIRED_TEXT));
    response.status = 401;
    response.headers.add("WWW-Authenticate", "Bearer");
    return response;
}

json::Value initialize_result(std::string_view label)
{
    return json::Object {
        {"protocolVersion", PROTOCOL_VERSION},
        {"capabilities", json::Object {{"tools", json::Object {}}}},
        {"serverInfo", json::Object {{"name", "Quillmere"}, {"version", PROGRAM_VERSION}}},
        {"instructions",
            fmt::format("This is {}'s connection to Quillmere. The tools reach the person's agents: list "
                        "them, ask one a question (it answers with its own instructions, tools and "
                        "memory), and read chats.",
                label)},
    };
}

// A tools/call of ask_agent, which waits for a whole turn.
bool asks_an_agent(json::Value const& message)
{
    auto const* method = message.find("method");
    auto const* params = message.find("params");
    auto const* name = params ? params->find("name") : nullptr;
    return method && method->as_string() == "tools/call" && name && name->as_string() == "ask_agent";
}

} // namespace

std::optional<std::string> caller_label(engine::Engine const& engine, server::http::Headers const& headers)
{
    using server::middleware::ACCESS_KEY_PREFIX;
    auto const presented = server::middleware::bearer_key(headers);
    if (!presented)
        return std::nullopt;
    // Looked up in the kept secrets in place: a call copies no key, and a key taken out of the
    // file stops at once.
    auto const name = config::find_secret_name(engine.paths.account_dir, ACCESS_KEY_PREFIX,
        [&](std::string_view key) { return server::middleware::is_same_key(key, *presented); });
    if (!name || !*name)
        return std::nullopt;
    std::string_view label = **name;
    while (label.starts_with(ACCESS_KEY_PREFIX))
        label.remove_prefix(ACCESS_KEY_PREFIX.size());
    return std::string(label);
}

json::Value const* json_get(json::Value const& value, std::string_view name)
{
    return value.find(name);
}

json::Value ok_reply(json::Value id, json::Value result)
{
    return json::Object {{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

json::Value error_reply(json::Value id, std::int64_t code, std::string_view message)
{
    return json::Object {
        {"error", json::Object {{"code", code}, {"message", message}}},
        {"id", std::move(id)},
        {"jsonrpc", "2.0"},
    };
}

Response error_response(json::Value id, std::int64_t code, std::string_view message)
{
    return api::json_response(error_reply(std::move(id), code, message));
}

std::optional<std::string> dispatch(
    engine::SharedEngine const& engine, std::string_view label, json::Value const& message)
{
    auto const* id_member = json_get(message, "id");
    auto id = id_member ? *id_member : json::Value();
    auto const* method_member = json_get(message, "method");
    std::string_view const method
        = method_member ? method_member->as_string().value_or(std::string_view()) : std::string_view();
    if (method.starts_with("notifications/"))
        return std::nullopt;
    if (method == "tools/call") {
        auto const* params = json_get(message, "params");
        return call_tool(engine, label, id, params ? *params : json::Value(json::Object {}));
    }
    if (method == "ping")
        return json::to_string(ok_reply(std::move(id), json::Object {}));
    if (method == "initialize")
        return json::to_string(ok_reply(std::move(id), initialize_result(label)));
    if (method == "tools/list")
        return json::to_string(ok_reply(std::move(id), json::Object {{"tools", tool_list()}}));
    return json::to_string(
        error_reply(std::move(id), METHOD_NOT_FOUND, fmt::format("Method not found: {}", method)));
}

std::optional<Response> admit_post(engine::SharedEngine const& engine, server::http::Request const& head)
{
    auto label = caller_label(*engine, head.headers);
    if (!label)
        return key_required();
    // The handler takes the caller from the check rather than reading secrets.toml again.
    head.key_label = std::move(label);
    return std::nullopt;
}

Response handle_post(engine::SharedEngine const& engine, server::http::Request& request)
{
    // A body over the limit was never read: refused as the server refuses it, before anything else.
    auto body = server::http::raw_body(request);
    if (!body)
        return std::move(body).error();
    auto const label = request.key_label ? request.key_label : caller_label(*engine, request.headers);
    if (!label)
        return key_required();
    // The key's check looked at the account folder's watch after this request came: the rest of
    // the request (the agents listed) takes what that look found rather than looking again, up to
    // a turn, which may last long enough for the files to change meanwhile.
    std::optional<config::RequestRead> read;
    read.emplace(engine->paths.account_dir);
    auto message = json::parse_bytes(*body);
    if (!message)
        return error_response(json::Value(), PARSE_ERROR,
            fmt::format("The request is not JSON: {}", message.error().message()));

    if (auto const* batch = message->as_array()) {
        // The replies' written texts joined as the array of them is written.
        std::string replies;
        for (auto const& element : *batch) {
            if (asks_an_agent(element))
                read.reset();
            if (auto reply = dispatch(engine, *label, element)) {
                replies += replies.empty() ? '[' : ',';
                replies += *reply;
            }
        }
        if (replies.empty())
            return Response::empty(202);
        replies += ']';
        return api::detail::json_text_response(std::move(replies));
    }
    if (asks_an_agent(*message))
        read.reset();
    auto reply = dispatch(engine, *label, *message);
    if (!reply)
        return Response::empty(202);
    return api::detail::json_text_response(std::move(*reply));
}

} // namespace qlm::mcp_server
