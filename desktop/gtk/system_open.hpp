#pragma once

#include "core/base/result.hpp"

#include <string>

// Opening addresses and files with the person's default programs: through GIO, and where GIO
// finds no program (or is not set up), through xdg-open. Both may block for a while, so callers
// run them off the main thread.
namespace qlm::desktop {

Result<> open_with_system(std::string const& address);

} // namespace qlm::desktop
