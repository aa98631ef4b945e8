#pragma once

#include <string_view>

namespace qlm::config {

// The log target of the settings files and the data folder.
inline constexpr std::string_view LOG_TARGET = "zk_core::config";

} // namespace qlm::config
