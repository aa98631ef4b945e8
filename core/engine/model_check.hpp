#pragma once

#include "core/agents/agents.hpp"
#include "core/base/result.hpp"
#include "core/records/message.hpp"

#include <string_view>

namespace qlm::engine {

class Engine;

// Whether the agent may use the model: its allowed_models, and for a local-only agent a provider
// of this node that runs locally.
Result<> check_agent_model(Engine const& engine, std::string_view agent_slug, records::ModelRef const& model);
// The same for an agent already loaded.
Result<> check_agent_model(
    Engine const& engine, agents::AgentEntry const& agent, records::ModelRef const& model);

} // namespace qlm::engine
