#pragma once

#include "core/agents/agents.hpp"
#include "core/base/result.hpp"
#include "core/engine/engine.hpp"
#include "core/json/json_value.hpp"
#include "core/records/session.hpp"
#include "core/records/trash.hpp"

#include <string_view>
#include <vector>

// The recently-deleted bin: what is moved into it and brought back out.
namespace qlm::trash {

// The agents that may take over the work of the agent `slug`, as {"slug", "name"} objects in list
// order; the agent itself is left out (slugs compared byte for byte).
std::vector<json::Value> other_agent_entries(std::vector<agents::AgentEntry> agents, std::string_view slug);

// Moves a chat into the bin as the bin keeps it: item.json, the chat with its messages under
// chats/ and its files under chat-files/; then the chat leaves the store with its tombstone.
// FIXME: the bin's listing and restoring are not built yet; only this way in exists.
Result<records::Item> trash_chat(engine::Engine const& engine, records::StoreSession const& chat);

} // namespace qlm::trash
