/*
 * Cuts, rewrites and splits UTF-8 texts; the results own their characters and do not point into
 * the argument. Work that counts or classifies characters mostly goes through the scalar helpers
 * of core/base/text.hpp, while searches for ASCII marks run on plain bytes, which works because no
 * byte of a multi-byte character is below 0x80. The in-place replace_all rests on the copying one.
 */
#include "core/util/text_pieces.hpp"

#include "core/base/encoding.hpp"
#include "core/base/text.hpp"

#include <algorithm>

namespace qlm::util {

namespace {

bool is_ascii_alnum(char32_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

std::string first_chars(std::string_view text, std::size_t n)
{
    return std::string(text::first_chars(text, n));
}

std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement)
{
    // An empty pattern is found at every position without moving `from`, so the loop below would
    // never end.
    if (pattern.empty())
        return std::string(text);
    std::string out;
    std::size_t from = 0;
    // The search resumes behind the match in the source, so replacements are never scanned again:
    // "aaa" with "aa" replaced by "b" gives "ba".
    for (auto at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, from)) {
        out.append(text.substr(from, at - from)).append(replacement);
        from = at + pattern.size();
    }
    out.append(text.substr(from));
    return out;
}

std::string percent_encode_segment(std::string_view text)
{
    static constexpr std::string_view KEPT = "-._~!$&'()*+,;=:@";
    // "." and ".." are dot segments even when every byte is allowed.
    bool const dots = text == "." || text == "..";
    return encoding::percent_encode(text, dots ? std::string_view() : KEPT);
}

bool has_dot_segment(std::string_view path)
{
    std::string_view rest = path.substr(0, path.find('?'));
    while (true) {
        auto const slash = rest.find('/');
        // Each segment is decoded before the comparison, so "/a/%2e%2e/b" is caught at its third
        // segment, after "" and "a".
        auto const segment = encoding::percent_decode(rest.substr(0, slash));
        if (segment == "." || segment == "..")
            return true;
        if (slash == std::string_view::npos)
            return false;
        rest.remove_prefix(slash + 1);
    }
}

std::vector<char32_t> last_chars_reversed(std::string_view text, std::size_t n)
{
    std::vector<char32_t> chars;
    for (char32_t c : text::scalars(text::last_chars(text, n)))
        chars.push_back(c);
    std::ranges::reverse(chars);
    return chars;
}

std::string chars_to_string_reversed(std::vector<char32_t> chars)
{
    std::string out;
    out.reserve(chars.size());
    for (auto it = chars.rbegin(); it != chars.rend(); ++it)
        text::append_utf8(out, *it);
    return out;
}

std::string alnum_prefix(std::string_view text, std::size_t n)
{
    std::string out;
    for (char c : text) {
        // Tested before a character is added, so n = 0 gives an empty text.
        if (out.size() == n)
            break;
        // Bytes of multi-byte characters are all 0x80 or above, so a byte test is a character test.
        if (is_ascii_alnum(static_cast<unsigned char>(c)))
            out += c;
    }
    return out;
}

std::string hex_lower(std::span<std::uint8_t const> bytes)
{
    return encoding::hex_encode(bytes);
}

std::string trim_trailing_slashes(std::string_view text)
{
    std::size_t end = text.find_last_not_of('/');
    return std::string(end == std::string_view::npos ? std::string_view {} : text.substr(0, end + 1));
}

std::string slugify(std::string_view text)
{
    std::string slug;
    // True while inside a run of separators, so that a run adds one '-' at most. "Hello, World!"
    // gets its '-' at the comma, nothing at the space and another at '!', which the last loop
    // removes: "hello-world". Separators before the first letter or digit add nothing, as the slug
    // is still empty.
    bool after_separator = false;
    for (char32_t c : text::scalars(text)) {
        if (c >= 'A' && c <= 'Z')
            c = c - 'A' + 'a';
        if (is_ascii_alnum(c)) {
            slug += static_cast<char>(c);
            after_separator = false;
        } else {
            if (!slug.empty() && !after_separator)
                slug += '-';
            after_separator = true;
        }
    }
    while (!slug.empty() && slug.back() == '-')
        slug.pop_back();
    return slug;
}

std::vector<std::string> words(std::string_view text)
{
    std::vector<std::string> out;
    // The byte offset where the current word began, or npos between words. In " ab c" the word
    // "ab" starts at 1 and is cut at 3; "c" reaches the end of the text and is added after the
    // loop.
    std::size_t start = std::string_view::npos;
    auto characters = text::scalars(text);
    for (auto it = characters.begin(); it != characters.end(); ++it) {
        bool space = text::is_white_space(*it);
        if (space && start != std::string_view::npos) {
            out.emplace_back(text.substr(start, it.offset() - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = it.offset();
        }
    }
    if (start != std::string_view::npos)
        out.emplace_back(text.substr(start));
    return out;
}

std::vector<std::string> lines_without_marks(std::string_view text)
{
    std::vector<std::string> out;
    while (!text.empty()) {
        std::size_t feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        // A line feed ends a line and does not open another: "a\n" is one line, while "a\n\nb" is
        // three with an empty one in the middle.
        text = feed == std::string_view::npos ? std::string_view {} : text.substr(feed + 1);
        // A '\r' counts as part of the line end only before a '\n'; at the end of the text it
        // stays.
        if (feed != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        // A line made of marks alone stays in the list as an empty text, so the number of lines is
        // kept.
        std::size_t marks = line.find_first_not_of(" #*->");
        out.emplace_back(marks == std::string_view::npos ? std::string_view {} : line.substr(marks));
    }
    return out;
}

void replace_all(std::string& text, std::string_view pattern, std::string_view replacement)
{
    // The explicit view selects the copying overload. Its result is complete before `text` is
    // assigned, so the views may point into `text` itself.
    text = replace_all(std::string_view(text), pattern, replacement);
}

} // namespace qlm::util
