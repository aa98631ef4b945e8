#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Numbers read from and written as texts, and the wall clock in milliseconds.
namespace qlm::util {

// "999 bytes", "1 KB", "1000 KB", "12 MB", "1.2 GB": decimal units chosen on the exact count.
std::string human_size(std::uint64_t bytes);

// One piece of a dotted version, trimmed: digits with an optional leading '+'; anything else is 0.
std::uint64_t version_part_number(std::string_view piece);

// Whether `candidate` is newer than `current`, comparing the dotted pieces as numbers; when one
// list of pieces starts the other, the longer is newer.
bool version_is_newer(std::string_view candidate, std::string_view current);

// An optional '+' or '-' and ASCII digits, nothing else; none when absent, malformed or out of range.
std::optional<std::int64_t> parse_i64_opt(std::optional<std::string_view> text);
// An optional '+' and ASCII digits, nothing else.
std::optional<std::uint64_t> parse_u64_opt(std::optional<std::string_view> text);
// The number the environment's variable holds, read as parse_u64_opt reads it; none when unset.
std::optional<std::uint64_t> u64_from_environment(char const* name);

// Whole milliseconds since 1970-01-01T00:00:00Z, the rest cut off.
std::int64_t unix_time_now();

} // namespace qlm::util
