#pragma once

#include <optional>
#include <string_view>

namespace qlm::util {

// The next piece of `rest` up to `separator`, trimmed of White_Space; pieces that are empty after
// trimming are passed over. `rest` moves past the piece; none once it is used up.
std::optional<std::string_view> split_next(std::string_view& rest, char separator);

} // namespace qlm::util
