#pragma once

#include <string_view>
#include <vector>

namespace qlm::training::detail {

// The lines of a text split at LF, one CR before each LF dropped; a last line without LF counts.
std::vector<std::string_view> split_lines(std::string_view text);

} // namespace qlm::training::detail
