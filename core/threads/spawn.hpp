#pragma once

#include "core/base/result.hpp"

#include <cstddef>
#include <functional>
#include <string>

namespace qlm {

// Starts a detached thread that runs fn. The thread carries the name (cut to the 15 bytes the
// system keeps); an exception that escapes fn is logged with that name and ends only the thread.
// A stack_size of 0 keeps the system's default. Failing to start the thread is an error.
Result<> spawn_detached(std::string name, std::move_only_function<void()> fn, std::size_t stack_size = 0);

} // namespace qlm
