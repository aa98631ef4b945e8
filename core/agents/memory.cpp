/*
 * Builds an agent's prompt from its files, adds to agent and team memory, and checks which models
 * an agent may use. Reads go through the kept texts and take no agent lock, while appends to an
 * agent's own memory hold its lock. Team memory is read and written only under the permissions in
 * the agent's spec, apart from the plain read by account folder.
 */
#include "core/agents/agents.hpp"

#include "core/agents/kept.hpp"
#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/util/text_pieces.hpp"

#include <fmt/format.h>

namespace qlm::agents {

namespace {

bool is_blank(std::string_view text)
{
    return text::trim(text).empty();
}

// The text without the White_Space characters at its end.
std::string_view trim_end(std::string_view text)
{
    auto trimmed = text::trim(text);
    if (trimmed.empty())
        return {};
    // Keeps leading space: for "  a b \n" the trimmed part starts at 2 and is 3 long, so the first
    // 5 bytes remain.
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

} // namespace

std::string read_prompt(AgentEntry const& agent)
{
    return read_text_kept(agent.dir / "prompt.md").value_or("");
}

std::string read_memory(AgentEntry const& agent)
{
    return read_text_kept(agent.dir / "memory.md").value_or("");
}

std::string prompt_with_memory(AgentEntry const& agent, std::optional<std::string> const& team_memory)
{
    auto prompt = read_prompt(agent);
    auto memory = read_memory(agent);
    // A blank memory adds no heading, so the prompt then stays exactly as read.
    if (!is_blank(memory)) {
        prompt += "\n\n# Your memory (persists across chats)\n";
        prompt += memory;
    }
    if (team_memory && agent.spec.can_read_team_memory && !is_blank(*team_memory)) {
        prompt += "\n\n# Team memory (shared)\n";
        prompt += *team_memory;
    }
    return prompt;
}

Result<> remember(AgentEntry const& agent, std::string_view fact)
{
    // Held until the append returns. An agent whose agent.toml is gone gives NotFound here, before
    // a memory.md could be made for it.
    auto const lock = QLM_TRY(lock_existing_agent(agent.dir, agent.slug));
    return fs::append_file(agent.dir / "memory.md", fmt::format("{}\n", trim_end(fact)));
}

Result<> append_memory(config::DataPaths const& paths, std::string_view slug, std::string_view text)
{
    auto const s = util::slugify(slug);
    if (!config::is_valid_slug(s))
        return std::unexpected(detail::no_such_agent(s));
    auto const folder = QLM_TRY(config::agent_dir(paths, s));
    auto const lock = QLM_TRY(lock_existing_agent(folder, s));
    // The text goes in as given, without the trimming and newline that `remember` adds.
    return fs::append_file(folder / "memory.md", text);
}

Result<> write_prompt(config::DataPaths const& paths, std::string_view slug, std::string_view text)
{
    return write_agent_file(paths, slug, "prompt.md", text);
}

std::optional<std::string> read_team_memory(std::filesystem::path const& account_dir)
{
    return read_text_kept(config::team_memory_path(config::DataPaths {account_dir, {}}));
}

Result<> remember_team(config::DataPaths const& paths, AgentEntry const& agent, std::string_view fact)
{
    if (!agent.spec.can_write_team_memory)
        return failf(ErrorKind::Permission, "agent {} may not write team memory", agent.slug);
    return fs::append_file(
        config::team_memory_path(paths), fmt::format("- [{}] {}\n", agent.spec.name, trim_end(fact)));
}

bool allows_model(config::AgentSpec const& spec, std::string_view model_ref)
{
    if (spec.allowed_models.empty())
        return true;
    for (auto const& entry : spec.allowed_models) {
        std::string_view allowed = entry;
        if (allowed.size() >= 2 && allowed.ends_with("/*")) {
            if (model_ref.starts_with(allowed.substr(0, allowed.size() - 1)))
                return true;
        } else if (allowed == model_ref) {
            return true;
        }
    }
    return false;
}

} // namespace qlm::agents
