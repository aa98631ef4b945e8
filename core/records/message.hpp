#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/codec/record_table.hpp"
#include "core/json/json_value.hpp"

// The chat message records: the row as it travels between computers, the message as the store hands
// it out, who wrote it, the tool call kept with its result, and a provider and model named together.
namespace qlm::records {

// Who speaks in a message.
enum class Role { system, user, assistant, tool };
QLM_ENUM(Role, {Role::system, "system"}, {Role::user, "user"}, {Role::assistant, "assistant"},
    {Role::tool, "tool"});

std::string_view role_text(Role role);
// Exact comparison with the four texts; anything else, a different case included, is a user.
Role role_from_text(std::string_view text);

// A whole row of the messages table, every column as the store keeps it: the texts are not checked
// or parsed on the way through.
struct MessageRow {
    std::string id;
    std::string session_id;
    std::string role;
    std::string content;
    std::optional<std::string> model;
    std::string kind;
    std::optional<std::string> data; // compact JSON text
    std::string created_at;
    std::string origin_node;

    friend bool operator==(MessageRow const&, MessageRow const&) = default;
};
// clang-format off
QLM_RECORD(MessageRow,
    field(&Self::id, "id", required),
    field(&Self::session_id, "session_id", required),
    field(&Self::role, "role", required),
    field(&Self::content, "content", required),
    field(&Self::model, "model", optional),
    field(&Self::kind, "kind", required),
    field(&Self::data, "data", optional),
    field(&Self::created_at, "created_at", required),
    field(&Self::origin_node, "origin_node", required));
// clang-format on

// A message as the store hands it out. Only ever written.
struct StoreMessage {
    std::string id;
    std::string session_id;
    Role role = Role::user;
    std::string content;
    time::TimePoint created_at;
    std::optional<std::string> model;
    std::string kind;
    std::optional<json::Value> data;
};
// clang-format off
QLM_RECORD(StoreMessage,
    field(&Self::id, "id", required),
    field(&Self::session_id, "session_id", required),
    field(&Self::role, "role", required),
    field(&Self::content, "content", required),
    field(&Self::created_at, "created_at", required),
    field(&Self::model, "model", optional),
    field(&Self::kind, "kind", required),
    field(&Self::data, "data", optional, skip_none));
// clang-format on

// One tool call of a turn with its result: the data of a tool message.
struct ToolEvent {
    std::string id;
    std::string name;
    json::Value input;
    std::string output;
    bool is_error = false;
};
// clang-format off
QLM_RECORD(ToolEvent,
    field(&Self::id, "id", required),
    field(&Self::name, "name", required),
    field(&Self::input, "input", required),
    field(&Self::output, "output", required),
    field(&Self::is_error, "is_error", required));
// clang-format on

// A provider and a model named together.
struct ModelRef {
    std::string provider;
    std::string model;

    friend bool operator==(ModelRef const&, ModelRef const&) = default;
};
QLM_RECORD(ModelRef, field(&Self::provider, "provider", required), field(&Self::model, "model", required));

// Rows read from JSON text, or from bytes that must also be valid UTF-8 (a sync body).
Result<MessageRow> message_row_from_json(std::string_view text);
Result<MessageRow> message_row_from_json_bytes(std::string_view bytes);
// A JSON array of rows; one bad element fails the whole list.
Result<std::vector<MessageRow>> message_rows_from_json(std::string_view text);
// Appends the compact text: all nine members, null for a missing model or data.
void message_row_to_json(std::string& out, MessageRow const& row);

// As a JSON value its members are in key order; as compact text in the order of the record, with
// data last and only when there is some.
json::Value message_to_value(StoreMessage const& message);
void message_to_json(std::string& out, StoreMessage const& message);

json::Value tool_event_to_value(ToolEvent const& event);
// An object or the array of the five values; any other value is refused.
Result<ToolEvent> tool_event_from_value(json::Value const& value);

// The JSON value lists model before provider; the compact text provider before model.
json::Value model_ref_to_value(ModelRef const& ref);
void model_ref_to_json(std::string& out, ModelRef const& ref);

} // namespace qlm::records
