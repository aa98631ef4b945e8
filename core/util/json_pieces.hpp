#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.hpp"

// Readers of texts and integers out of JSON values that arrive from services and other computers.
// Items of the wrong kind are skipped, never an error: the callers take what is usable.
namespace qlm::util {

// The whole text as one JSON value, white space allowed after it; none when absent or not JSON.
std::optional<json::Value> parse_json_text(std::optional<std::string> text);

// The member's text when the value is an object whose member `key` is a string; else empty.
std::string json_text_field(json::Value const& value, std::string_view key);
// That text trimmed of White_Space; none when missing, not a string or blank.
std::optional<std::string> json_trimmed_field(json::Value const& value, std::string_view key);

// A JSON integer within the signed 64-bit range; none for fractions (5.0 too), larger integers,
// other kinds and absence.
std::optional<std::int64_t> json_as_i64(json::Value const* value);

// The string items, in order.
std::vector<std::string> json_string_list(std::span<json::Value const> items);

// The items that json_as_i64 accepts, in order.
std::vector<std::int64_t> json_i64_list(std::span<json::Value const> items);

} // namespace qlm::util

namespace qlm::office {

// Each string entry with its first character in its full upper-case form ("ß" becomes "SS");
// entries that are not strings are skipped.
std::vector<std::string> capitalized_texts(json::Value const& array);

} // namespace qlm::office
