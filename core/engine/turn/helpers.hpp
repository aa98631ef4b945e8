#pragma once

#include "core/base/result.hpp"

#include <cstddef>
#include <string_view>

namespace qlm::engine {

// The built-in tools that only read.
inline constexpr std::string_view READING_TOOLS[] {"builtin__time__now", "builtin__skills__load",
    "builtin__files__search", "builtin__files__list_dir", "builtin__files__read_file"};

// Whether a failed model call means the service could not be reached (then the turn falls back to
// the next default choice): the error with its causes, lower-cased, holds one of the markers.
bool is_unreachable_error(Error const& error);

// The longest start of a valid UTF-8 text that has at most `bytes` bytes.
std::string_view first_bytes(std::string_view text, std::size_t bytes);

} // namespace qlm::engine
