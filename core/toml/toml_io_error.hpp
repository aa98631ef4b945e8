#pragma once

#include "core/base/result.hpp"
#include "core/toml/toml_io_value.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The errors of reading TOML: where a document does not parse, or where a value does not fit the
// record it is read into. Both are shown the same way when the position is known:
//
//   TOML parse error at line 4, column 8
//     |
//   4 | port = "7788"
//     |        ^^^^^^
//   invalid type: string "7788", expected u16
//
// and as the message followed by "in `server.port`" when it is not.
namespace qlm::toml {

struct DecodeError {
    std::string message;
    // The keys from the document's root down to the failing value, ids of keyed tables included.
    std::vector<std::string> keys;
    // Where the failing value stands; unknown for a value that was not read from a file.
    Span span;

    // "server.port"; the empty text at the root.
    std::string key_path() const;
    // The error as shown to a person: with the offending line of `source` when the position is
    // known, else with the key path. No line feed at the end.
    std::string render(std::string_view source) const;
    // The rendered text as an error of kind InvalidInput.
    Error to_error(std::string_view source) const;
};

template <typename T>
using Decoded = std::expected<T, DecodeError>;

// The header, the line with its number, the carets and the message, as for a decode error.
std::string render_at(std::string_view source, Span span, std::string_view message);

// The texts of an enumeration read in its table form.
inline constexpr std::string_view ENUM_TABLE_EMPTY = "wanted exactly 1 element, found 0 elements";
inline constexpr std::string_view ENUM_TABLE_CROWDED = "wanted exactly 1 element, more than 1 element";
inline constexpr std::string_view ENUM_EXPECTED_EMPTY_TABLE = "expected empty table";
inline constexpr std::string_view ENUM_EXPECTED_EMPTY_ARRAY = "expected empty array";
inline constexpr std::string_view ENUM_WANTED_STRING_OR_TABLE = "wanted string or table";

// "expected table, found integer".
std::string enum_expected_table_message(Kind found);

// What the writer refuses: an unsigned integer above the largest TOML integer.
std::string out_of_range_message(std::string_view type_name);

} // namespace qlm::toml
