#pragma once

#include "core/base/result.hpp"

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>

// The local models module: llama-server on this computer and the model files it runs.
namespace qlm::local {

// The next message of llama-server's output, from `position` on, that `seen` does not hold yet:
// a line of the log form "<time stamp of digits and dots> <level letter> <message>" gives its
// message, any other line itself, both trimmed. Every message met is added to `seen`; `position`
// ends after the line given. Nothing when the lines run out.
std::optional<std::string> next_unseen_log_message(
    std::span<std::string const> lines, std::size_t& position, std::set<std::string>& seen);

// "the model library could not be reached ({cause})", with the HTTP error's kind.
Error hub_unreachable_error(Error http_error);

} // namespace qlm::local
