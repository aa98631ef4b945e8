#pragma once

#include <string_view>

// Bringing in a team of agents from folders written for other tools.
namespace qlm::import_team {

// A markdown file that can hold an agent's instructions: "*.md", not "readme.md", not memories.
bool is_instructions_markdown(std::string_view name);

} // namespace qlm::import_team
