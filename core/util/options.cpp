/*
 * Small filters that pass an optional text on or turn it into none, plus one that fills in a
 * fallback. Functions returning a view point into the caller's text, which must outlive the
 * result.
 */
#include "core/util/options.hpp"

#include <algorithm>

namespace qlm::util {

std::optional<std::string> non_empty(std::optional<std::string> text)
{
    if (!text || text->empty())
        return std::nullopt;
    return text;
}

std::optional<std::string_view> text_if_different(
    std::optional<std::string_view> text, std::string_view other)
{
    if (!text || text->empty() || *text == other)
        return std::nullopt;
    return text;
}

std::string text_or_copy(std::optional<std::string> text, std::string_view fallback)
{
    // A text that is present but empty still wins over the fallback; passing it through non_empty
    // first changes that.
    if (text)
        return std::move(*text);
    return std::string(fallback);
}

std::optional<std::string_view> header_text(std::optional<std::string_view> value)
{
    if (!value)
        return std::nullopt;
    bool visible = std::ranges::all_of(*value, [](char c) {
        // Plain char may be signed, and the cast keeps bytes from 0x80 up from comparing as
        // negative numbers. An empty value passes, having no byte that fails.
        auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
    });
    if (!visible)
        return std::nullopt;
    return value;
}

std::optional<std::string_view> after_last_slash(std::optional<std::string_view> text)
{
    if (!text)
        return std::nullopt;
    std::size_t slash = text->rfind('/');
    if (slash == std::string_view::npos)
        return text;
    // A text ending in '/' gives an empty text, not none.
    return text->substr(slash + 1);
}

} // namespace qlm::util
