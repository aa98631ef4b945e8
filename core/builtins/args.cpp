/*
 * Reads single values out of JSON input by key, replacing a value of an unsuitable type with an
 * empty text, 0 or the caller's fallback instead of reporting an error.
 */
#include "core/builtins/builtins.hpp"

#include "core/base/text.hpp"

#include <charconv>

namespace qlm::builtins {

std::string arg_text(json::Value const& input, std::string_view key)
{
    return std::string(input[key].as_string().value_or(""));
}

double arg_number(json::Value const& input, std::string_view key)
{
    auto const& value = input[key];
    if (value.is_u64())
        return static_cast<double>(value.u64());
    if (value.is_i64())
        return static_cast<double>(value.i64());
    if (value.is_f64())
        return value.f64();
    if (auto text = value.as_string()) {
        auto trimmed = text::trim(*text);
        double parsed = 0;
        auto [end, code] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), parsed);
        // The parse must reach the end of the trimmed text: " 2.5 " gives 2.5, but "12px" and an
        // empty text give 0.
        if (code == std::errc() && end == trimmed.data() + trimmed.size() && !trimmed.empty())
            return parsed;
    }
    return 0;
}

std::uint64_t arg_whole(json::Value const& input, std::string_view key, std::uint64_t fallback)
{
    auto const& value = input[key];
    // Negative numbers and numeric texts such as "5" take the fallback.
    return value.is_u64() ? value.u64() : fallback;
}

bool arg_bool(json::Value const& input, std::string_view key, bool fallback)
{
    auto const& value = input[key];
    return value.is_bool() ? value.bool_value() : fallback;
}

} // namespace qlm::builtins
