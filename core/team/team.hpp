#pragma once

#include "core/agents/agents.hpp"
#include "core/json/json_value.hpp"
#include "core/tools/tool_outcome.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

// Hand-offs between the agents of a team: an agent that directs others hands one a task in a new
// chat of that agent (builtin__team__delegate) or follows up there (builtin__team__continue), and
// waits for the whole turn of the directed agent. The definitions of the two tools are the agents
// module's (team::team_tools); register_tools offers and runs them in the chat turn.
namespace qlm::engine {
class Engine;
}

namespace qlm::team {

// A chain of hand-offs stops at this depth; a chat the person started has depth 0.
inline constexpr std::int64_t DEPTH_LIMIT = 3;

// kv keys, each followed by a hand-off chat's id: its depth, and the chat it was handed off from.
inline constexpr char DEPTH_KEY[] = "delegate.depth.";
inline constexpr char PARENT_KEY[] = "delegate.parent.";

// builtin__team__delegate and builtin__team__continue.
enum class TeamTool { delegate, follow_up };

// One hand-off call made in the chat `chat_id` by `agent`. Blocks until the directed agent's turn
// has ended; that turn's own limits bound the wait. Never fails: a refusal or failure is an error
// outcome with the outermost message.
tools::ToolOutcome run_team_tool(std::shared_ptr<engine::Engine> const& engine,
    agents::AgentEntry const& agent, std::string_view chat_id, TeamTool tool, json::Value const& input);

// Registers the two tools with the chat turn, offered to an agent that directs others
// (team::team_tools); made by the node at start.
void register_tools();

} // namespace qlm::team
