#pragma once

#include "core/agents/agents.hpp"
#include "core/records/session.hpp"
#include "core/skills/skills.hpp"

#include <string>
#include <vector>

// The agent's part of a chat's system prompt: its prompt and memories, the team memory, the chat's
// project instructions, its skills and the notes on tools that could not be offered.
namespace qlm::engine {

class Engine;

// Never fails: files that cannot be read count as empty, a project that does not load is left out.
std::string agent_prompt_parts(Engine const& engine, agents::AgentEntry const& agent,
    records::StoreSession const& chat, std::vector<std::string> const& tool_notes);
// The same with the agent's skills as the turn listed them.
std::string agent_prompt_parts(Engine const& engine, agents::AgentEntry const& agent,
    records::StoreSession const& chat, std::vector<std::string> const& tool_notes,
    std::vector<skills::SkillInfo> const& skills);

} // namespace qlm::engine
