#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/gguf/template_value.hpp"

// Python's text routines as str's methods do them, by character, with Python's white space.
namespace qlm::gguf::jinja {

bool py_space(char32_t c);
std::string py_strip(std::string_view s, std::optional<std::string> const& chars, bool left, bool right);
// Where py_strip cuts `s`, when its result is exactly those bytes (ASCII `chars` or white space, and
// a well-formed piece); otherwise py_strip makes the text. `whole`, when given, holds the bytes `s`
// lies in, and keeps whether they are well-formed for the next piece cut from them.
std::optional<std::pair<std::size_t, std::size_t>> py_strip_span(std::string_view s,
    std::optional<std::string> const& chars, bool left, bool right, TextBytes const* whole = nullptr);
// Whether `piece`, which lies inside `whole`, is well-formed UTF-8.
bool well_formed_piece(TextBytes const& whole, std::string_view piece);
// What trimming a text of white space leaves of it, found at its ends byte by byte, as most turns'
// texts are trimmed; none where an end holds white space beyond ASCII or the piece is ill-formed,
// which py_strip_span and py_strip handle.
std::optional<std::string_view> trimmed_piece(Value const& text);
// Python's split at a separator (not empty), as pieces of `s`.
std::vector<std::string_view> py_split_views(
    std::string_view s, std::string_view sep, std::int64_t maxsplit, bool from_right);
std::vector<std::string> py_split(
    std::string_view s, std::optional<std::string> const& sep, std::int64_t maxsplit, bool from_right);
std::vector<std::string> py_splitlines(std::string_view s, bool keep_ends);
std::string py_replace(
    std::string_view s, std::string_view old_text, std::string_view new_text, std::int64_t count);
// The size of py_replace's result, found before making it.
std::size_t replaced_size(
    std::string_view s, std::string_view old_text, std::string_view new_text, std::int64_t count);
std::string py_title(std::string_view s);
std::string py_capitalize(std::string_view s);
bool py_is(std::string_view which, std::string_view s);
Result<Value> py_format(Renderer& r, std::string_view format, Arguments& args);

} // namespace qlm::gguf::jinja
