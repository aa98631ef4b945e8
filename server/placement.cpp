/*
 * Gives agents without a home this node's id when a listed model that does not run in the cloud is
 * their default, in one pass on a detached thread that sleeps first.
 */
#include "server/placement.hpp"

#include "core/agents/agents.hpp"
#include "core/log/log.hpp"
#include "core/threads/spawn.hpp"

#include <algorithm>
#include <thread>

namespace qlm::server {

namespace {

constexpr std::string_view TARGET = "zk_server";

} // namespace

void place_agents(engine::Engine const& engine)
{
    // A copy of the id, taken once, so the whole pass writes the same one.
    auto const node_id = engine.config.read()->node.id;
    auto const models = engine::list_models(engine);
    auto listed = agents::list_agents(engine.paths);
    if (!listed)
        return;
    for (auto const& agent : *listed) {
        if (agent.spec.home || !agent.spec.default_model)
            continue;
        // One fitting entry is enough: a key listed both as cloud and as local counts as running
        // here.
        bool const runs_here = std::any_of(models.begin(), models.end(), [&](chat::ModelEntry const& model) {
            return model.key == *agent.spec.default_model && model.locality != config::Locality::cloud;
        });
        if (!runs_here)
            continue;
        // The agent as stored now: one given a home or another model meanwhile keeps it.
        auto const placed = [&](config::AgentSpec& spec) {
            if (spec.home || spec.default_model != agent.spec.default_model)
                return false;
            spec.home = node_id;
            return true;
        };
        // A failed write costs only this agent its home; the loop goes on.
        if (auto saved = agents::update_spec(engine.paths, agent.slug, placed); !saved)
            log::warn(TARGET, "placing agent {}: {}", agent.slug, saved.error());
    }
}

void spawn_agent_placement(engine::SharedEngine engine, std::chrono::milliseconds delay)
{
    // The handle moves into the closure, so the Engine stays alive through the sleep.
    auto started = spawn_detached("qlm-placement", [engine = std::move(engine), delay] {
        std::this_thread::sleep_for(delay);
        place_agents(*engine);
    });
    if (!started)
        log::warn(TARGET, "placing agents: {}", started.error());
}

} // namespace qlm::server
