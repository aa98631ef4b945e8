#pragma once

#include "core/json/json_value.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

// Pieces of model hub and media search addresses, and the words of a model name.
namespace qlm::media {

// Percent-encodes every byte except ASCII letters, digits, '-', '.' and '_' ("a b" -> "a%20b"),
// and the bytes of `also_plain`.
std::string query_encode(std::string_view text, std::string_view also_plain = {});

} // namespace qlm::media

namespace qlm::local {

// "&expand[]=name" for each name, names unencoded, to append to a search address.
std::string append_expand_params(std::span<std::string const> names);

// The runs of letters and digits (Unicode classes) of a model name that are longer than one byte:
// "Qwen2.5-7B-Instruct-Q4_K_M" -> "Qwen2", "7B", "Instruct", "Q4".
std::vector<std::string> name_words(std::string_view name);

} // namespace qlm::local

namespace qlm::media {

// Orders the hub's entries of a media search by their "downloads" from high to low, a missing or
// malformed count (not a whole number of at least 0) as 0; entries that tie keep their order.
void sort_search_results(std::vector<json::Value>& entries);

} // namespace qlm::media
