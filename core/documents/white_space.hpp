#pragma once

#include "core/base/text.hpp"

#include <string_view>

namespace qlm::documents::detail {

inline bool is_ascii_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// text::trim, without asking ICU about the common case of a text that begins and ends with a
// character that is plainly not white space.
inline std::string_view trim_white_space(std::string_view text)
{
    if (text.empty())
        return text;
    auto first = static_cast<unsigned char>(text.front());
    auto last = static_cast<unsigned char>(text.back());
    if (first < 0x80 && last < 0x80 && !is_ascii_space(text.front()) && !is_ascii_space(text.back()))
        return text;
    return text::trim(text);
}

} // namespace qlm::documents::detail
