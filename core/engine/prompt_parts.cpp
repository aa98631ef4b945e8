/*
 * Builds the agent's share of the system prompt by appending sections in a fixed order: the
 * agent's prompt with its memories and the team's, project instructions, skills, tool notes. The
 * shorter overload lists the skills from the account folder and passes them to the longer one,
 * which does the assembling.
 */
#include "core/engine/prompt_parts.hpp"

#include "core/base/text.hpp"
#include "core/engine/engine.hpp"
#include "core/projects/projects.hpp"
#include "core/skills/skills.hpp"

namespace qlm::engine {

std::string agent_prompt_parts(Engine const& engine, agents::AgentEntry const& agent,
    records::StoreSession const& chat, std::vector<std::string> const& tool_notes)
{
    return agent_prompt_parts(
        engine, agent, chat, tool_notes, skills::skills_for_agent(engine.paths.account_dir, agent));
}

std::string agent_prompt_parts(Engine const& engine, agents::AgentEntry const& agent,
    records::StoreSession const& chat, std::vector<std::string> const& tool_notes,
    std::vector<skills::SkillInfo> const& skills)
{
    auto const& account_dir = engine.paths.account_dir;
    auto prompt = agents::prompt_with_memory(agent, agents::read_team_memory(account_dir));
    if (chat.project) {
        if (auto project = projects::load_spec(agent, *chat.project)) {
            auto instructions = projects::read_instructions(*project);
            // Instructions of nothing but whitespace add no heading either. Otherwise they go in
            // untrimmed; the trimming serves only this test.
            if (!text::trim(instructions).empty())
                prompt += "\n\n# Project: " + project->spec.name + "\n" + instructions;
        }
    }
    prompt += skills::prompt_section(skills);
    if (!tool_notes.empty()) {
        prompt += "\n\n# Tool notes\n";
        for (auto const& note : tool_notes)
            prompt += "- " + note + "\n";
    }
    return prompt;
}

} // namespace qlm::engine
