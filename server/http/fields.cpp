/*
 * Checks header names and values character by character, so that a caller can reject a header
 * before passing it on.
 */
#include "server/http/fields.hpp"

#include <algorithm>

namespace qlm::server::http {

namespace {

bool is_token_char(char c)
{
    static constexpr std::string_view MARKS = "!#$%&'*+-.^_`|~";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || MARKS.find(c) != std::string_view::npos;
}

} // namespace

bool is_field_name(std::string_view name)
{
    // all_of holds for an empty range, so the empty name needs its own check.
    return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

bool is_field_value(std::string_view value)
{
    return std::none_of(value.begin(), value.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20.
        auto const byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

} // namespace qlm::server::http
