#pragma once

#include "core/agents/agents.hpp"
#include "core/json/json_value.hpp"
#include "core/tools/tool_context.hpp"
#include "core/tools/tool_outcome.hpp"
#include "core/tools/tools.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What a turn uses of the subsystems around it: the tool list and router of the agent's grants,
// and the chat marks that another module keeps. The tools that the turn offers or runs itself are
// in the tool registry with their turn side (turn_tool.hpp).
// One process-wide table; each member starts as the node's own routine.
namespace qlm::engine {

class Engine;

using ToolListing = tools::ToolList;

struct TurnServices {
    // `has_skills`: the agent has skills, as the turn listed them.
    std::function<ToolListing(tools::ToolContext const& context, agents::AgentEntry const& agent, bool has_skills)>
        list_tools;
    // `offered` are the names of the turn's tool list.
    std::function<tools::ToolOutcome(tools::ToolContext const& context, agents::AgentEntry const& agent,
        std::vector<std::string> const& offered, std::string_view name, json::Value input)>
        call_tool;
    std::function<bool(Engine const& engine, std::string_view chat_id)> is_shared_mirror;
    std::function<bool(Engine const& engine, std::string_view chat_id)> interview_mode;
};

// Set up before the first turn (tests replace members); read by every turn. Built first, it
// registers the turn's own tools.
TurnServices& turn_services();

} // namespace qlm::engine
