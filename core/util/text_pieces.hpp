#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Small pure routines on texts. Counts are of characters (Unicode scalar values), never bytes,
// and a cut never splits a character nor adds anything where it cuts.
namespace qlm::util {

// The first n characters; the whole text when it has n or fewer.
std::string first_chars(std::string_view text, std::size_t n);

// Every occurrence of the pattern replaced, left to right, without overlaps.
void replace_all(std::string& text, std::string_view pattern, std::string_view replacement);

// The last n characters, last one first; pairs with chars_to_string_reversed to keep a tail.
std::vector<char32_t> last_chars_reversed(std::string_view text, std::size_t n);

// The characters from the last element to the first, as a text.
std::string chars_to_string_reversed(std::vector<char32_t> chars);

// The first n ASCII letters and digits of the text, everything else skipped.
std::string alnum_prefix(std::string_view text, std::size_t n);

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::span<std::uint8_t const> bytes);

// Every occurrence of `pattern`, scanned left to right without overlaps, replaced; an empty
// pattern changes nothing.
std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement);

// The text as one path segment of an address: every byte but the unreserved characters and the
// sub-delimiters, ':' and '@' written as %XX, so that no '/', '?' or '#' ever ends the segment and
// no "." or ".." is left to name another path.
std::string percent_encode_segment(std::string_view text);

// Whether a segment of the address path, up to any '?', is "." or ".." once its percent-escapes
// are read: a path that a client or a server on the way may fold into another one.
bool has_dot_segment(std::string_view path);

// The text without the '/' characters at its end.
std::string trim_trailing_slashes(std::string_view text);

// A short lower-case name for a folder or an identifier: runs of ASCII letters and digits joined
// by single '-'; every other character separates. May be empty.
std::string slugify(std::string_view text);

// The maximal runs of characters that are not White_Space.
std::vector<std::string> words(std::string_view text);

// The lines of the text, each without its leading run of ' ', '#', '*', '-' and '>'.
std::vector<std::string> lines_without_marks(std::string_view text);

} // namespace qlm::util
