#pragma once

#include "core/agents/agents.hpp"
#include "core/records/session.hpp"

#include <string>
#include <vector>

// The agent's part of a chat's system prompt: its prompt and memories, the team memory, the chat's
// project instructions, its skills and the notes on tools that could not be offered.
namespace qlm::engine {

class Engine;

// Never fails: files that cannot be read count as empty, a project that does not load is left out.
std::string agent_prompt_parts(Engine const& engine, agents::AgentEntry const& agent,
    records::StoreSession const& chat, std::vector<std::string> const& tool_notes);

} // namespace qlm::engine
