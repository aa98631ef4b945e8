#pragma once

#include "core/toml/toml_io_value.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The depth of a document, measured on its text before any parser builds it: every reader of the
// tree, toml++'s own included, recurses once per level, so a file of 60,000 dotted key parts would
// run the stack out.
namespace qlm::toml {

// The levels a document may nest: each part of a key (of a header, of a dotted key, of a key in an
// inline table) and each array counts one, an array of tables one more. Real files stay far below.
inline constexpr std::size_t MAX_NESTING = 128;

// The text of the error a document nested deeper than that gets.
std::string nested_too_deep_message();

// Where the first level beyond MAX_NESTING stands, or none when the document stays within it.
// Strings and comments are passed over as TOML reads them; for text that is not TOML the count may
// be off, but it never runs past the bound without saying so.
std::optional<Span> first_level_too_deep(std::string_view text);

} // namespace qlm::toml
