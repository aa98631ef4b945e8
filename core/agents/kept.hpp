#pragma once

#include <filesystem>

// What the listing of agents and the loading of one agent share of the kept agents.
namespace qlm::agents::detail {

// Drops what is kept of the agent of a folder that is gone.
void forget_agent(std::filesystem::path const& folder);

} // namespace qlm::agents::detail
