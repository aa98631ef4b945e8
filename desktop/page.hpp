#pragma once

#include "core/base/result.hpp"

#include <functional>
#include <string>

namespace qlm::desktop {

// Hands a script to a window's page without waiting for its result; an error when it could not be
// handed over (the window is gone). Callable from any thread.
using RunScript = std::function<Result<>(std::string script)>;

} // namespace qlm::desktop
