#pragma once

#include "core/base/result.hpp"
#include "core/json/json_value.hpp"
#include "core/mcp/mcp.hpp"
#include "core/process/process.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the two transports share: the shape of JSON-RPC messages and the node's answers to the
// requests a server sends.
namespace qlm::mcp::detail {

inline constexpr char PROTOCOL_VERSION[] = "2025-06-18";

enum class MessageKind { Response, Request, Notification, Invalid };
MessageKind message_kind(json::Value const& message);

// {"jsonrpc":"2.0","id":id,"method":...} with params when given.
json::Value request_message(std::uint64_t id, std::string_view method, std::optional<json::Value> params);
json::Value notification_message(std::string_view method);

// The result of a response, or its JSON-RPC error as "MCP error {code}: {message}".
Result<json::Value> response_result(json::Value const& response);

// The answer the node sends to a request that came from a server.
json::Value answer_server_request(json::Value const& request);

Error timed_out(std::string_view method, std::chrono::milliseconds limit);

struct StdioStart {
    std::string program;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};
// Starts the child with its input and output as pipes; its standard error stays ours.
Result<Process> spawn_stdio(StdioStart start);
// Takes the child over and runs the handshake with it.
Result<std::shared_ptr<Connection>> stdio_client(Process process, Limits limits);

struct HttpStart {
    std::string url;
    std::optional<std::string> bearer;
};
Result<std::shared_ptr<Connection>> connect_http(HttpStart start, Limits limits);

} // namespace qlm::mcp::detail
