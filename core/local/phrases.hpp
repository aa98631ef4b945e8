#pragma once

#include <algorithm>
#include <span>
#include <string_view>

namespace qlm::local {

// Whether any of the phrases stands in the text, as written.
inline bool contains_any(std::string_view text, std::span<std::string_view const> phrases)
{
    return std::ranges::any_of(
        phrases, [&](std::string_view phrase) { return text.find(phrase) != std::string_view::npos; });
}

} // namespace qlm::local
