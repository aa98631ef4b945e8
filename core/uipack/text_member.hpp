#pragma once

#include "core/json/json_value.hpp"

#include <string>
#include <string_view>

namespace qlm::uipack {

// A text member of a pack record or entry, empty when it is missing or no text.
inline std::string text_member(json::Value const& value, std::string_view key)
{
    return std::string(value[key].as_string().value_or(""));
}

} // namespace qlm::uipack
