#include "core/trash/trash.hpp"

#include <utility>

namespace qlm::trash {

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

} // namespace qlm::trash
