#pragma once

#include "core/config/agent_spec.hpp"
#include "core/json/json_value.hpp"
#include "core/records/turn_event.hpp"
#include "core/threads/channel.hpp"
#include "core/tools/tool_outcome.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The person's leave for a tool call: changing files here for a chat relayed from another
// computer (remembered per chat and computer), acting on the desktop without the agent's free
// desktop mode, and anything but looking in a mirror of a shared chat.
namespace qlm::engine {

class Engine;

inline constexpr std::chrono::seconds APPROVAL_WAIT {180};

struct ToolCall {
    std::string id;
    std::string name;
    json::Value input;
};

bool is_desktop_action(std::string_view name);
bool is_file_changing(std::string_view name);
bool is_look_only(std::string_view name);

std::optional<std::string> relayed_from(Engine const& engine, std::string_view chat_id);
bool files_ok(Engine const& engine, std::string_view chat_id, std::string_view from);
void set_files_ok(Engine const& engine, std::string_view chat_id, std::string_view from);

// None: the call may run. Otherwise the refusal, an error outcome. Waits up to APPROVAL_WAIT for
// POST /api/approvals/:id.
std::optional<tools::ToolOutcome> approve_tool_call(Engine& engine, std::string_view chat_id,
    config::AgentSpec const& agent, ToolCall const& call, ChannelSender<records::TurnEvent> const& events);

} // namespace qlm::engine
