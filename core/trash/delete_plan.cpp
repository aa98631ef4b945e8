/*
 * Gathers what has to be decided before an agent is deleted: its projects with their chat counts,
 * its chats outside projects, the other agents and whether it has any memory. It only reads and
 * takes no lock, so delete_agent checks the choices again.
 */
#include "core/trash/trash.hpp"

#include "core/base/text.hpp"
#include "core/projects/projects.hpp"
#include "core/store/store.hpp"

#include <utility>

namespace qlm::trash {

// Takes the list by value because the slugs and names are moved out of it.
std::vector<json::Value> other_agent_entries(std::vector<agents::AgentEntry> agents, std::string_view slug)
{
    std::vector<json::Value> out;
    out.reserve(agents.size());
    for (auto& agent : agents) {
        if (agent.slug == slug)
            continue;
        out.emplace_back(json::Object {
            {"slug", json::Value(std::move(agent.slug))}, {"name", json::Value(std::move(agent.spec.name))}});
    }
    return out;
}

Result<json::Value> agent_delete_plan(engine::Engine const& engine, std::string_view slug)
{
    auto const agent = QLM_TRY(agents::load_spec(engine.paths, slug));
    auto const chats = QLM_TRY(store::list_sessions(engine.store, agent.slug));
    auto const projects = QLM_TRY(projects::list_projects(agent));
    auto others = QLM_TRY(agents::list_agents(engine.paths));
    // Only chats outside a project are listed singly, matching delete_agent, where the others
    // follow their project.
    json::Array loose;
    for (auto const& chat : chats)
        if (!chat.project)
            loose.push_back(json::Object {{"id", chat.id}, {"title", chat.title}});
    json::Array project_list;
    for (auto& counted : projects::project_chat_counts(projects, chats))
        project_list.push_back(std::move(counted));
    json::Array other_list;
    for (auto& other : other_agent_entries(std::move(others), agent.slug))
        other_list.push_back(std::move(other));
    // White space alone counts as no memory, the same test that hand_over_memory makes.
    bool const has_memory = !text::trim(agents::read_memory(agent)).empty();
    return json::Value(json::Object {
        {"agent", json::Object {{"slug", agent.slug}, {"name", agent.spec.name}}},
        {"projects", std::move(project_list)},
        {"chats", std::move(loose)},
        {"others", std::move(other_list)},
        {"has_memory", has_memory},
    });
}

} // namespace qlm::trash
