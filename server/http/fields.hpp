#pragma once

#include <string_view>

namespace qlm::server::http {

// A header name: one or more token characters (letters, digits and !#$%&'*+-.^_`|~).
bool is_field_name(std::string_view name);

// A header value: no control character other than tab (so no line break can split a header).
bool is_field_value(std::string_view value);

} // namespace qlm::server::http
