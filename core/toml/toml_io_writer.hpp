#pragma once

#include "core/toml/toml_io_value.hpp"

#include <string>
#include <string_view>

// The layout of a written TOML document. Within each table the plain keys come first, in their
// order ("key = value"); then its tables and arrays of tables, each with all of its own sections
// before the next begins. A table gets a header of its dotted path where it has plain keys of its
// own or is empty; one that holds only further tables gets none. An array of tables is one
// [[path]] header per element. Every header but the file's first line follows an empty line. A
// list of two or more plain values takes one line per element, indented by four spaces and ending
// in a comma. Every line ends with a line feed.
namespace qlm::toml {

// The root table as a document. TOML files are UTF-8, so a text or key that is not is written with
// each ill-formed part replaced by U+FFFD: the file always reads back.
std::string write_document(Value const& root);

// A key, bare when it is made of ASCII letters, digits, "_" and "-", else as a quoted string.
void append_key(std::string& out, std::string_view key);
// A basic string: quotes, with escapes for the quote, the backslash and the control characters.
void append_string(std::string& out, std::string_view text);

} // namespace qlm::toml
