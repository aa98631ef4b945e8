#pragma once

#include <string_view>

namespace qlm::local {

// The log target of the local model runtime.
inline constexpr std::string_view TARGET = "zk_core::local";

} // namespace qlm::local
