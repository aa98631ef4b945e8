#pragma once

#include "core/agents/agents.hpp"
#include "core/json/json_value.hpp"

#include <string_view>
#include <vector>

// The recently-deleted bin: what is moved into it and brought back out.
namespace qlm::trash {

// The agents that may take over the work of the agent `slug`, as {"slug", "name"} objects in list
// order; the agent itself is left out (slugs compared byte for byte).
std::vector<json::Value> other_agent_entries(std::vector<agents::AgentEntry> agents, std::string_view slug);

} // namespace qlm::trash
