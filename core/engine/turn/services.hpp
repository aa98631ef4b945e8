#pragma once

#include "core/agents/agents.hpp"
#include "core/base/result.hpp"
#include "core/chat/chat.hpp"
#include "core/config/media_settings.hpp"
#include "core/json/json_value.hpp"
#include "core/tools/tool_context.hpp"
#include "core/tools/tool_outcome.hpp"
#include "core/tools/tools.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// What a turn uses of the subsystems around it that offer and run tools: the tool list and router,
// the question card, the phone, media and team tools.
// One process-wide table; each member starts as the node's own routine or, where that subsystem
// is not in the node yet, as a stand-in that offers nothing and answers that the tool is missing.
namespace qlm::engine {

class Engine;

using ToolListing = tools::ToolList;

// The turn's own Engine handle: a team hand-off starts turns of other agents with it.
using ChatToolRunner = std::function<tools::ToolOutcome(std::shared_ptr<Engine> const& engine,
    agents::AgentEntry const& agent, std::string_view chat_id, std::string_view name, json::Value input)>;

struct TurnServices {
    // `has_skills`: the agent has skills, as the turn listed them.
    std::function<ToolListing(tools::ToolContext const& context, agents::AgentEntry const& agent, bool has_skills)>
        list_tools;
    // `offered` are the names of the turn's tool list.
    std::function<tools::ToolOutcome(tools::ToolContext const& context, agents::AgentEntry const& agent,
        std::vector<std::string> const& offered, std::string_view name, json::Value input)>
        call_tool;
    std::function<std::vector<chat::ToolDef>()> choices_tools;
    std::function<std::vector<chat::ToolDef>()> phone_tools;
    std::function<std::vector<chat::ToolDef>(
        config::MediaConfig const& media, tools::ToolContext const& context)>
        media_tools;
    ChatToolRunner run_choices;
    // Installed by the node (phone::run_turn_phone_tool), as run_team is.
    ChatToolRunner run_phone;
    // Installed by the node at start (media::run_media_tool), as run_team.
    ChatToolRunner run_media;
    // The team module builds on the turn, so the node installs its runner at start
    // (team::run_team_tool); until then a team call answers as an unknown tool.
    ChatToolRunner run_team;
    std::function<bool(Engine const& engine, std::string_view chat_id)> is_shared_mirror;
    std::function<bool(Engine const& engine, std::string_view chat_id)> interview_mode;
};

// Set up before the first turn (tests replace members); read by every turn.
TurnServices& turn_services();

} // namespace qlm::engine
