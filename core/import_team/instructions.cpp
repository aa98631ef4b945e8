#include "core/import_team/import_team.hpp"

#include <algorithm>
#include <string>

namespace qlm::import_team {

bool is_instructions_markdown(std::string_view name)
{
    std::string lower(name);
    std::ranges::transform(
        lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return lower.ends_with(".md") && lower.find("memories") == std::string::npos && lower != "readme.md";
}

} // namespace qlm::import_team
