#pragma once

#include "core/base/result.hpp"

#include <cstddef>
#include <string_view>

namespace qlm::engine {

// Whether the RO Zezozo chat offers the tool and lets it run (its descriptor says so).
bool office_may_use(std::string_view name);

// Whether a failed model call means the service could not be reached (then the turn falls back to
// the next default choice): the error with its causes, lower-cased, holds one of the markers.
bool is_unreachable_error(Error const& error);

// The longest start of a valid UTF-8 text that has at most `bytes` bytes.
std::string_view first_bytes(std::string_view text, std::size_t bytes);

} // namespace qlm::engine
