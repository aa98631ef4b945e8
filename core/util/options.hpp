#pragma once

#include <optional>
#include <string>
#include <string_view>

// Filters of optional texts.
namespace qlm::util {

// The text when it is present and not empty.
std::optional<std::string> non_empty(std::optional<std::string> text);

// The text when it is present, not empty and differs byte for byte from `other`.
std::optional<std::string_view> text_if_different(
    std::optional<std::string_view> text, std::string_view other);

// The text when present, else a copy of the fallback.
std::string text_or_copy(std::optional<std::string> text, std::string_view fallback);

// A header value as text, only when every byte is a tab or printable ASCII (0x20 to 0x7E).
std::optional<std::string_view> header_text(std::optional<std::string_view> value);

// What follows the last '/' (the whole text when there is none).
std::optional<std::string_view> after_last_slash(std::optional<std::string_view> text);

} // namespace qlm::util
