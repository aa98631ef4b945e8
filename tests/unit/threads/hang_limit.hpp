#pragma once

#include <chrono>

namespace qlm::test_support {

// Long enough that a wait ending by time means the code under test hung.
inline constexpr auto HANG_LIMIT = std::chrono::seconds(30);

}  // namespace qlm::test_support
