/*
 * Sorts, builds and unpacks the JSON-RPC messages both transports exchange, keeping no state and
 * doing no I/O. A transport picks the id, sends what request_message builds, tells the answer from
 * the server's own traffic with message_kind and hands it to response_result. A server's request
 * goes through answer_server_request, and the transport sends back what that returns.
 */
#include "core/mcp/detail.hpp"

#include "core/json/json.hpp"

namespace qlm::mcp::detail {

MessageKind message_kind(json::Value const& message)
{
    auto const* object = message.as_object();
    if (!object)
        return MessageKind::Invalid;
    bool has_id = object->contains("id");
    // Tested before result and error, so a message with a method is never taken for a response.
    // {"id":7,"result":{}} is a Response; without the id it is Invalid.
    if (object->contains("method"))
        return has_id ? MessageKind::Request : MessageKind::Notification;
    if (has_id && (object->contains("result") || object->contains("error")))
        return MessageKind::Response;
    return MessageKind::Invalid;
}

json::Value request_message(std::uint64_t id, std::string_view method, std::optional<json::Value> params)
{
    json::Object message {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (params)
        message.insert_or_assign("params", std::move(*params));
    return message;
}

json::Value notification_message(std::string_view method)
{
    return json::Object {{"jsonrpc", "2.0"}, {"method", method}};
}

Result<json::Value> response_result(json::Value const& response)
{
    // An error wins over a result when both are present. A missing or non-text message leaves the
    // text empty, and a code that is no integer is left out.
    if (auto const* error = response.find("error")) {
        std::string text;
        if (auto message = (*error)["message"].as_string())
            text = *message;
        if (auto code = (*error)["code"].as_i64())
            return failf(ErrorKind::Other, "MCP error {}: {}", *code, text);
        return failf(ErrorKind::Other, "MCP error: {}", text);
    }
    if (auto const* result = response.find("result"))
        return *result;
    return fail("the server's answer holds neither a result nor an error", ErrorKind::Parse);
}

json::Value answer_server_request(json::Value const& request)
{
    std::string method(request["method"].as_string().value_or(""));
    // Goes back as it came, number or text, so the server can match the answer to its request.
    json::Value id = request["id"];
    json::Object answer {{"jsonrpc", "2.0"}, {"id", id}};
    // The node offers servers nothing of its own: no model, no roots, no questions to the person.
    if (method == "ping")
        answer.insert_or_assign("result", json::Object {});
    else if (method == "roots/list")
        answer.insert_or_assign("result", json::Object {{"roots", json::Array {}}});
    else if (method == "elicitation/create")
        answer.insert_or_assign("result", json::Object {{"action", "decline"}});
    else
        answer.insert_or_assign("error", json::Object {{"code", -32601}, {"message", method}});
    return answer;
}

Error timed_out(std::string_view method, std::chrono::milliseconds limit)
{
    // The cast cuts off fractions: 1500 ms reads as 1 s, while 250 ms gives 0 and is reported in
    // milliseconds below.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    if (seconds > 0)
        return Error::format(ErrorKind::Timeout, "{} had no answer within {} s", method, seconds);
    return Error::format(ErrorKind::Timeout, "{} had no answer within {} ms", method, limit.count());
}

} // namespace qlm::mcp::detail
