#pragma once

#include "core/builtins/builtins.hpp"

namespace qlm::builtins::detail {

Result<std::filesystem::path> resolve_checked(std::vector<std::filesystem::path> const& shared,
    std::filesystem::path const& data_root, config::AgentSpec const& agent, std::string_view text,
    bool may_be_folder);

// Whether the path, links resolved, lies in one of the folders (or is one).
bool within_any(std::vector<std::filesystem::path> const& folders, std::filesystem::path const& path);
// Whether the path, links resolved, lies in the data root (or is it); never for an empty root.
bool in_data_root(std::filesystem::path const& data_root, std::filesystem::path const& path);

// The answer a call of a tool that this version does not have yet gets.
Error not_built_yet(std::string_view group, std::string_view tool);

} // namespace qlm::builtins::detail
