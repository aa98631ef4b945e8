#pragma once

#include "core/json/json_value.hpp"

#include <cstdint>
#include <optional>

namespace qlm::providers {

// A count a model service reports (tokens, an index): only an unsigned integer counts as one.
inline std::optional<std::uint64_t> count_of(json::Value const& value)
{
    if (value.is_u64())
        return value.u64();
    return std::nullopt;
}

} // namespace qlm::providers
