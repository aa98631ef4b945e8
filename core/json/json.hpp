#pragma once

#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/json/json_error.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_value.hpp"
#include "core/json/json_writer.hpp"

// The JSON engine as the rest of the program uses it: values read from whole documents and
// written as compact or pretty text. Errors carry the reader's text with its position; their kind
// is Parse for malformed or cut-short JSON and InvalidInput for JSON that does not fit.
namespace qlm::json {

// A whole document held as text; only whitespace may follow the value.
Result<Value> parse(std::string_view text);
// A whole document held as bytes: strings must also be valid UTF-8.
Result<Value> parse_bytes(std::string_view bytes);

std::string to_string(Value const& value);
std::string to_pretty_string(Value const& value);

ErrorKind error_kind(ErrorCategory category);
// The error as the program passes it on: its detail (with the path when asked) and its kind.
Error to_error(ReadError const& error, bool with_path = false);

} // namespace qlm::json
