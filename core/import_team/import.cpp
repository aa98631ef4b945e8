#include "core/import_team/import_team.hpp"

#include "core/agents/agents.hpp"
#include "core/base/text.hpp"
#include "core/config/app_config.hpp"
#include "core/fs/fs.hpp"
#include "core/import_team/folders.hpp"
#include "core/util/paths.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qlm::import_team {

namespace stdfs = std::filesystem;

namespace {

constexpr char NOTE[]
    = "Instructions were copied from each agent's instructions file; edit that file and import "
      "again to refresh. Memories were copied only into agents that had none yet.";

std::string agent_prompt(records::TeamScanEntry const& entry)
{
    std::string instructions;
    if (entry.sysp)
        if (auto text = agents::read_text(*entry.sysp))
            instructions = std::string(text::trim(*text));
    return instructions + "\n\n---\nWorking folder on this machine: " + entry.folder
        + "\nYour files, inbox and memories live there; read them with the file tools. The master copy of "
          "these instructions is the SYSP file in that folder.\n";
}

// The agent's spec as the import leaves it: a stored one with the name and role of the folder, else
// a new one. Given the spec as stored when the agent's lock is held, so that a change made since the
// scan (a skill granted) stays.
config::AgentSpec agent_spec(std::optional<config::AgentSpec> const& stored,
    records::TeamScanEntry const& entry, config::ImportTeamBody const& body)
{
    if (stored) {
        auto spec = *stored;
        spec.name = entry.name;
        spec.role = entry.role;
        return spec;
    }
    config::AgentSpec spec;
    spec.name = entry.name;
    spec.role = entry.role;
    spec.default_model = body.default_model;
    spec.tools = {"builtin:files", "builtin:memory", "builtin:time", "builtin:browser"};
    spec.can_write_team_memory = true;
    spec.can_read_team_memory = true;
    return spec;
}

// An agent the import has saved: its later writes go through the agent's own door.
struct ImportedAgent {
    config::DataPaths const& paths;
    std::string slug;
};

// The memories file goes only into an agent whose memory is still blank; failures are passed over.
void copy_memories(ImportedAgent const& agent, records::TeamScanEntry const& entry)
{
    if (!entry.memories)
        return;
    auto const memories = agents::read_text(*entry.memories);
    if (!memories)
        return;
    // A memory that cannot be written leaves the agent without it; the import goes on.
    [[maybe_unused]] auto written = agents::fill_blank_memory(
        agent.paths, agent.slug, fmt::format("# Imported from {}\n\n{}", *entry.memories, *memories));
}

// The picture is copied under avatar.<its extension>, lower-cased so that the avatar lookup finds it.
void copy_avatar(ImportedAgent const& agent, records::TeamScanEntry const& entry)
{
    if (!entry.avatar)
        return;
    auto const bytes = fs::read_file(*entry.avatar);
    if (!bytes)
        return;
    auto const name = stdfs::path(*entry.avatar).filename().string();
    auto const dot = name.rfind('.');
    std::string extension = dot == std::string::npos || dot == 0 ? "png" : name.substr(dot + 1);
    std::ranges::transform(
        extension, extension.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    // A picture that cannot be written leaves the agent with the usual one; the import goes on.
    [[maybe_unused]] auto written
        = agents::write_agent_file(agent.paths, agent.slug, "avatar." + extension, *bytes);
}

config::TriggerConfig inbox_watcher(records::TeamScanEntry const& entry, std::string id)
{
    config::TriggerConfig trigger;
    trigger.id = std::move(id);
    trigger.kind = config::TriggerKind::watch;
    trigger.agent = entry.slug;
    trigger.prompt
        = "A new file arrived in your inbox: {{file}}. Read it, do what it asks, and write your reply "
          "where your instructions say.";
    trigger.description = fmt::format("{} inbox watcher", entry.name);
    trigger.path = entry.inbox;
    trigger.enabled = true;
    trigger.via_rendezvous = false;
    return trigger;
}

} // namespace

Result<ImportReport> import(engine::Engine& engine, config::ImportTeamBody const& body)
{
    auto const entries = QLM_TRY(scan(engine.paths, body.root));
    ImportReport report;
    {
        auto guard = engine.config.write();
        // Changed on a copy, which takes the running settings' place only once it is saved.
        auto config = *guard;
        auto const root_text = detail::path_text(config::expand_home(body.root));
        bool const listed = std::ranges::any_of(config.tools.roots,
            [&](std::string const& root) { return util::same_path(config::expand_home(root), root_text); });
        if (!listed) {
            config.tools.roots.push_back(root_text);
            report.roots_added.push_back(root_text);
        }
        for (auto const& entry : entries) {
            if (!body.slugs.empty() && std::ranges::find(body.slugs, entry.slug) == body.slugs.end())
                continue;
            auto const saved = QLM_TRY(agents::write_agent(
                engine.paths, entry.slug,
                [&](std::optional<config::AgentSpec> const& stored) {
                    return agent_spec(stored, entry, body);
                },
                agent_prompt(entry)));
            ImportedAgent const agent {engine.paths, saved.slug};
            copy_memories(agent, entry);
            copy_avatar(agent, entry);
            if (body.triggers && entry.inbox) {
                auto id = fmt::format("{}-inbox", entry.slug);
                if (std::ranges::find(config.triggers, id, &config::TriggerConfig::id)
                    == config.triggers.end()) {
                    config.triggers.push_back(inbox_watcher(entry, id));
                    report.triggers.push_back(std::move(id));
                }
            }
            (entry.exists ? report.updated : report.created).push_back(entry.slug);
        }
        QLM_TRY(config::save_app_config(config, engine.paths));
        *guard = std::move(config);
    }
    QLM_TRY(engine::reload_config(engine));
    report.notes.emplace_back(NOTE);
    return report;
}

} // namespace qlm::import_team
