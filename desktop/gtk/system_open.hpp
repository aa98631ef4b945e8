#pragma once

#include "core/base/result.hpp"

#include <filesystem>
#include <string>

// Opening addresses and files with the person's default programs: through GIO, and where GIO
// finds no program (or is not set up), through xdg-open. Both may block for a while, so callers
// run them off the main thread.
namespace qlm::desktop {

Result<> open_with_system(std::string const& address);
Result<> open_path_with_system(std::filesystem::path const& path);

} // namespace qlm::desktop
