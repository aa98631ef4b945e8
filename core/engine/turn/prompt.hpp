#pragma once

#include "core/agents/agents.hpp"
#include "core/engine/participants.hpp"
#include "core/providers/provider.hpp"
#include "core/records/session.hpp"
#include "core/skills/skills.hpp"
#include "core/tools/tool_context.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The tool list a turn offers and the system prompt that tells the model who it is, what came
// before, who else is in the chat and what its tools can do.
namespace qlm::engine {

class Engine;

inline constexpr char NO_TOOLS_NOTE[] = "(This model cannot use tools, so it answers from the conversation "
                                        "alone. For work with files, the web or "
                                        "this computer, pick a model that can use tools.)\n\n";

struct TurnTools {
    std::vector<chat::ToolDef> tools;
    std::vector<std::string> notes;
    bool office_chat = false;
    bool interview = false;
    // The model takes no tools, yet the agent had some beyond the ask tools.
    bool had_tools = false;
    bool takes_tools = true;
};

// What the tools and the prompt of a chat's turn follow from the chat's own marks in the store.
struct ChatTurnMarks {
    bool office_chat = false;
    bool interview = false;
};
ChatTurnMarks chat_turn_marks(Engine const& engine, std::string_view chat_id);

TurnTools turn_tools(Engine const& engine, records::StoreSession const& chat, agents::AgentEntry const& agent,
    tools::ToolContext const& context, providers::ModelProvider const& provider, std::string_view model);
// The same with the agent's skills and the chat's marks as the turn read them, so that each is read
// once a turn and nothing here reads the store.
TurnTools turn_tools(Engine const& engine, ChatTurnMarks marks, agents::AgentEntry const& agent,
    tools::ToolContext const& context, providers::ModelProvider const& provider, std::string_view model,
    std::vector<skills::SkillInfo> const& skills);

// Keeps the tools that only read: the time, the skill loader and the file readers.
void keep_reading_tools(std::vector<chat::ToolDef>& tools);
// Agents that do not load are left out. `known`, an agent read already, is not read again.
std::vector<ParticipantInfo> load_agent_specs(
    std::vector<std::string> const& slugs, Engine const& engine, agents::AgentEntry const* known = nullptr);
std::vector<std::string> display_labels(std::vector<ParticipantInfo> const& participants);

// `parts` are the agent's prompt parts (agent_prompt_parts with the turn's tool notes).
std::string system_prompt(std::string parts, agents::AgentEntry const& agent, TurnTools const& tools,
    std::optional<std::string> const& summary, std::vector<ParticipantInfo> const& chat_agents);

} // namespace qlm::engine
