#pragma once

#include "core/engine/engine.hpp"

#include <chrono>

// The agent placement of node start: agents without a home computer whose default model runs here
// get this computer as their home, once, a while after start (when the model lists are in).
namespace qlm::server {

inline constexpr std::chrono::milliseconds PLACEMENT_DELAY {15'000};

// Lists every provider's models and the account's agents; an agent without `home` whose
// `default_model` is a listed model that does not run in the cloud gets `home` = this computer's
// node id in its agent.toml. A failed write is logged as "placing agent {}: {}"; agents that
// cannot be listed place nothing.
void place_agents(engine::Engine const& engine);

// Runs place_agents once, after the delay, on a detached thread that holds its own Engine handle.
void spawn_agent_placement(engine::SharedEngine engine, std::chrono::milliseconds delay = PLACEMENT_DELAY);

} // namespace qlm::server
