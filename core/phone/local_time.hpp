#pragma once

#include <chrono>
#include <string>

namespace qlm::phone {

// The moment in the computer's time zone, written with strftime's format.
std::string local_time_text(std::chrono::system_clock::time_point moment, char const* format);

} // namespace qlm::phone
