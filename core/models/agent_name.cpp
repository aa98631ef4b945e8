/*
 * Checks a proposed agent name against a fresh listing of the agents folder and builds the refusal
 * as a status with its JSON body. Nothing is kept between calls.
 */
#include "core/models/agent_name.hpp"

#include "core/agents/agents.hpp"
#include "core/base/text.hpp"

#include <fmt/format.h>

namespace qlm::models {

std::optional<NameRefusal> agent_name_taken(
    config::DataPaths const& paths, std::string_view name, std::optional<std::string_view> own_slug)
{
    auto const wanted = text::to_lower(text::trim(name));
    if (wanted.empty())
        return NameRefusal {.status = 400, .body = json::Object {{"error", "Give the agent a name."}}};
    auto agents = agents::list_agents(paths);
    if (!agents)
        return std::nullopt;
    for (auto const& agent : *agents) {
        // Found by slug, not by name; without this skip, saving an edited agent under its
        // unchanged name would give a 409.
        if (own_slug && agent.slug == *own_slug)
            continue;
        // A stored "Research" and a typed " research " compare equal.
        if (text::to_lower(text::trim(agent.spec.name)) != wanted)
            continue;
        // The message quotes the stored spelling, not the one just typed.
        auto const existing = text::trim(agent.spec.name);
        return NameRefusal {.status = 409,
            .body = json::Object {{"error",
                                      fmt::format("You already have an agent named \u201c{}\u201d. Choose a "
                                                  "different name, or edit {} instead.",
                                          existing, existing)},
                {"slug", agent.slug}}};
    }
    return std::nullopt;
}

} // namespace qlm::models
