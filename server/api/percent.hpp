#pragma once

#include <string>
#include <string_view>

namespace qlm::api {

// Each "%" followed by two hexadecimal digits (either case) becomes the byte they give; every
// other byte, a "%" without two such digits after it included, stays as it is. The bytes are then
// read as UTF-8, each ill-formed sequence becoming U+FFFD.
std::string percent_decode(std::string_view text);

// A key or value of a query string: each "+" a blank, then as percent_decode.
std::string form_decode(std::string_view text);

} // namespace qlm::api
