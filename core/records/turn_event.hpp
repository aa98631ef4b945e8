#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/json/json_value.hpp"

// One event of a chat turn as it happens. Only ever written: one JSON object whose member "type"
// names the kind and comes first, then the kind's members in the order below, each always present.
namespace qlm::records {

// The next piece of the answer's text.
struct TextEvent {
    std::string text;
};

// The model asks for a tool.
struct ToolCallEvent {
    std::string id;
    std::string name;
    json::Value input;
};

// What the tool returned for the call with that id.
struct ToolResultEvent {
    std::string id;
    std::string name;
    std::string output;
    bool is_error = false;
};

// The turn has ended; a count that is not known is written as null.
struct DoneEvent {
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
};

// The turn met an error; the message is shown to the person.
struct ErrorEvent {
    std::string message;
};

// The turn waits for the person to allow a tool call: id is the approval's own, tool_id the call's.
struct ApprovalEvent {
    std::string id;
    std::string tool_id;
    std::string name;
    json::Value input;
};

using TurnEvent
    = std::variant<TextEvent, ToolCallEvent, ToolResultEvent, DoneEvent, ErrorEvent, ApprovalEvent>;

// "text", "tool_call", "tool_result", "done", "error" or "approval".
std::string_view turn_event_type(TurnEvent const& event);

// Appends the compact JSON of the event, type first.
void turn_event_to_json(std::string& out, TurnEvent const& event);

} // namespace qlm::records
