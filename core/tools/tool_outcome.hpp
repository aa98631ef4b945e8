#pragma once

#include <filesystem>
#include <optional>
#include <string>

// What every way of running one tool call gives back to the turn. A failure is an outcome with
// is_error set and a text that says what went wrong, never an error value.
namespace qlm::tools {

struct ToolOutcome {
    std::string text;
    bool is_error = false;
    // A picture for the model to see beside the text, by its path; only built-in tools set it.
    std::optional<std::filesystem::path> picture;
};

} // namespace qlm::tools
