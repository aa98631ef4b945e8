#pragma once

#include "core/base/result.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>

// What the program reads from its command line.
namespace qlm::desktop {

struct Options {
    // The node alone, without a window.
    bool headless = false;
    // Only the usage text, no node.
    bool help = false;
};

// The arguments after the program's name. One the program does not know is refused, naming it.
Result<Options> parse_options(std::span<char const* const> arguments);

// The options, the environment variables the program reads and where its files are; the data
// folder this process would use, when known, is named.
std::string usage_text(std::optional<std::filesystem::path> const& data_folder);

} // namespace qlm::desktop
