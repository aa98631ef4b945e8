/*
 * Reads and writes the text form of a skill and works out which agents may use it. parse_skill
 * splits a SKILL.md into name, description and body, and quoted prepares values for the header
 * lines that it reads back. The other functions work on lists already loaded: they build the
 * prompt section, match an agent's tool grants against skill names and join skills with the agents
 * allowed to use them.
 */
#include "core/skills/skills.hpp"

#include "core/base/text.hpp"

#include <algorithm>

namespace qlm::skills {

namespace {

std::string_view strip_quotes(std::string_view value)
{
    // Strips every quote at either end, not just one pair, and a quote at one end alone goes too.
    while (value.starts_with('"'))
        value.remove_prefix(1);
    while (value.ends_with('"'))
        value.remove_suffix(1);
    return value;
}

} // namespace

SkillText parse_skill(std::string_view text, std::string_view folder_name)
{
    SkillText skill {.name = {}, .description = {}, .body = std::string(text)};
    if (text.starts_with("---")) {
        auto rest = text.substr(3);
        auto close = rest.find("\n---");
        // The search begins right after the opening dashes, so a header closed on the very next
        // line is found as empty. Without a closing line the whole text stays the body.
        if (close != std::string_view::npos) {
            auto front = rest.substr(0, close);
            while (!front.empty()) {
                auto end = front.find('\n');
                auto line = front.substr(0, end);
                front = end == std::string_view::npos ? std::string_view {} : front.substr(end + 1);
                if (line.ends_with('\r'))
                    line.remove_suffix(1);
                // Other header lines are skipped, and a repeated key keeps its last value.
                if (line.starts_with("name:"))
                    skill.name = strip_quotes(text::trim(line.substr(5)));
                else if (line.starts_with("description:"))
                    skill.description = strip_quotes(text::trim(line.substr(12)));
            }
            // Skips the line break and three dashes, four characters, then the blank lines before
            // the body.
            auto body = rest.substr(close + 4);
            while (body.starts_with('\n'))
                body.remove_prefix(1);
            skill.body = std::string(body);
        } else {
            skill.name.clear();
        }
    }
    if (skill.name.empty())
        skill.name = std::string(folder_name);
    return skill;
}

std::string quoted(std::string_view value)
{
    if (value.empty())
        return {};
    // A value that starts with a double quote would lose it in strip_quotes, so it is wrapped.
    bool needs_quotes = value.find_first_of(":#") != std::string_view::npos || value.front() == '"'
        || value.front() == '\'';
    if (!needs_quotes)
        return std::string(value);
    std::string out = "\"";
    // The reader knows no escapes, so inner double quotes become single ones: a: "b" is written as
    // "a: 'b'" within double quotes.
    for (char c : value)
        out += c == '"' ? '\'' : c;
    out += '"';
    return out;
}

std::string prompt_section(std::vector<SkillInfo> const& skills)
{
    // No skills adds nothing to the prompt, not even the heading.
    if (skills.empty())
        return {};
    std::string section
        = "\n\n# Skills available\nCall builtin__skills__load with the skill name to read its "
          "full instructions before using it.\n";
    for (auto const& skill : skills)
        section += "- " + skill.name + ": " + skill.description + "\n";
    return section;
}

bool agent_may_use_skill(std::string_view name, agents::AgentEntry const& agent)
{
    // A grant is "*" for everything, "skill:*" for all skills, or "skill:" and the exact name;
    // substr(6) drops the prefix.
    return std::ranges::any_of(agent.spec.tools, [&](std::string const& grant) {
        return grant == "*" || grant == "skill:*" || (grant.starts_with("skill:") && grant.substr(6) == name);
    });
}

bool agent_has_skill(std::vector<std::string> const& tools, std::string_view name)
{
    // Unlike agent_may_use_skill, this gives "skill:*" no special meaning.
    return std::ranges::any_of(tools, [&](std::string const& grant) {
        return grant == "*" || (grant.starts_with("skill:") && grant.substr(6) == name);
    });
}

std::vector<SkillListEntry> skill_entries(
    std::vector<SkillInfo> const& skills, std::vector<agents::AgentEntry> const& agents)
{
    std::vector<SkillListEntry> entries;
    for (auto const& skill : skills) {
        SkillListEntry entry {.name = skill.name,
            .description = skill.description,
            .dir = skill.dir,
            .scope = skill.scope,
            .agents = {}};
        for (auto const& agent : agents) {
            // Goes by grants alone, so a skill in an agent's own folder lists that agent only if a
            // grant covers it.
            if (agent_may_use_skill(skill.name, agent))
                entry.agents.push_back(agent.slug);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace qlm::skills
