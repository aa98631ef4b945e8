#pragma once

#include "core/agents/agents.hpp"
#include "core/config/secrets.hpp"
#include "core/engine/engine.hpp"
#include "core/json/json_value.hpp"
#include "core/json/json_writer.hpp"
#include "core/records/message.hpp"
#include "core/records/session.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// POST /mcp: the node as a tool server for other programs, JSON-RPC 2.0 in one plain request and
// answer (no event stream, no session). Outside /api/, so it checks the access key itself, for
// every caller, this computer included. Every object it builds is written with its members in name
// order, compact.
namespace qlm::mcp_server {

inline constexpr std::int64_t KEY_REQUIRED = -32001;
inline constexpr std::int64_t PARSE_ERROR = -32700;
inline constexpr std::int64_t METHOD_NOT_FOUND = -32601;
inline constexpr std::int64_t INVALID_PARAMS = -32602;

inline constexpr std::string_view PROTOCOL_VERSION = "2025-06-18";

// The handler: 401 with WWW-Authenticate "Bearer" for a caller without a key (the body is not
// read); a batch or one message answered with 200 and the replies, or 202 with nothing when there
// is no reply (notifications only, an empty batch).
server::http::Response handle_post(engine::SharedEngine const& engine, server::http::Request& request);
// Its head: a caller without a key is refused before any byte of its body is read.
std::optional<server::http::Response> admit_post(
    engine::SharedEngine const& engine, server::http::Request const& head);

// The label of the bearer key the request presents, with secrets.toml read anew; none when there is
// no such key or the secrets cannot be read.
std::optional<std::string> caller_label(engine::Engine const& engine, server::http::Headers const& headers);

// The reply to one message, written as it is sent; none for a notification (a method beginning
// "notifications/").
std::optional<std::string> dispatch(
    engine::SharedEngine const& engine, std::string_view label, json::Value const& message);

json::Value ok_reply(json::Value id, json::Value result);
json::Value error_reply(json::Value id, std::int64_t code, std::string_view message);
// The error envelope with status 200.
server::http::Response error_response(json::Value id, std::int64_t code, std::string_view message);

// The member of an object; none when the value is no object or has no such member.
json::Value const* json_get(json::Value const& value, std::string_view name);

// The tools: list_agents, ask_agent, list_chats, read_chat, always these four in this order.
json::Value tool_list();
// The reply to tools/call; an unknown tool is the JSON-RPC error -32602, every failure of a tool
// is a tool result that says so. ask_agent waits for the whole turn. Written as it is sent.
std::string call_tool(engine::SharedEngine const& engine, std::string_view label, json::Value const& id,
    json::Value const& params);
// The success envelope of a tool, written: {content: [{type: "text", text}], isError}.
std::string tool_result(json::Value const& id, std::string_view text, bool is_error);
// The text list_agents answers with: the agents' name, role and slug as an indented JSON array.
void write_agent_entries(json::PrettyWriter& out, std::span<agents::ListedAgent const> agents);
// The entries list_chats answers with, for at most `limit` chats from the list's start: chat_id,
// agent, title, updated_at.
json::Array chat_list_entries(std::vector<records::StoreSession> const& chats, std::uint64_t limit);
// The entries read_chat answers with, one per text message: role, text, at.
json::Array message_entries(std::span<records::StoreMessage const> messages);

} // namespace qlm::mcp_server
