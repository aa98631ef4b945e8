#include "core/toml/toml_io_error.hpp"

#include "core/base/text.hpp"

#include <algorithm>

namespace qlm::toml {

namespace {

constexpr std::size_t SHOWN_LINE_CHARS = 160;
constexpr std::string_view ELLIPSIS = "\u2026";

// The line of the source with this number (from 1), without its line feed.
std::string_view line_of(std::string_view source, std::size_t number)
{
    std::size_t start = 0;
    for (std::size_t line = 1; line < number; ++line) {
        auto feed = source.find('\n', start);
        if (feed == std::string_view::npos)
            return {};
        start = feed + 1;
    }
    auto feed = source.find('\n', start);
    return source.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
}

} // namespace

std::string DecodeError::key_path() const
{
    std::string path;
    for (auto const& key : keys) {
        if (!path.empty())
            path += '.';
        path += key;
    }
    return path;
}

std::string DecodeError::render(std::string_view source) const
{
    if (span.known())
        return render_at(source, span, message);
    if (keys.empty())
        return message;
    return message + "\nin `" + key_path() + "`";
}

Error DecodeError::to_error(std::string_view source) const
{
    return Error(render(source), ErrorKind::InvalidInput);
}

std::string render_at(std::string_view source, Span span, std::string_view message)
{
    // The error is shown and sent as JSON: bytes of the file that are not UTF-8 become U+FFFD.
    auto line = text::to_valid_utf8(line_of(source, span.begin.line));
    std::size_t line_chars = text::char_count(line);
    std::size_t column = span.begin.column == 0 ? 0 : span.begin.column - 1;
    std::size_t length = span.end.line == span.begin.line && span.end.column > span.begin.column
        ? span.end.column - span.begin.column
        : line_chars - std::min(column, line_chars);
    // The carets may reach one past the line, and there is always at least one.
    length = std::max<std::size_t>(1, std::min(length, line_chars > column ? line_chars - column : 0));

    // A long line is shown as a stretch around the place, so that a hostile file's line of a
    // megabyte does not become an error of a megabyte.
    std::size_t caret = column;
    if (line_chars > SHOWN_LINE_CHARS) {
        std::size_t first = column > SHOWN_LINE_CHARS / 2 ? column - SHOWN_LINE_CHARS / 2 : 0;
        first = std::min(first, line_chars - SHOWN_LINE_CHARS);
        std::string shown = first > 0 ? std::string(ELLIPSIS) : std::string();
        shown += text::first_chars(
            std::string_view(line).substr(text::first_chars(line, first).size()), SHOWN_LINE_CHARS);
        if (first + SHOWN_LINE_CHARS < line_chars)
            shown += ELLIPSIS;
        caret = column - first + (first > 0 ? 1 : 0);
        length = std::max<std::size_t>(1, std::min(length, first + SHOWN_LINE_CHARS + 1 - column));
        line = std::move(shown);
    }

    std::string number = std::to_string(span.begin.line);
    std::string gutter(number.size() + 1, ' ');
    std::string out = fmt::format("TOML parse error at line {}, column {}\n", span.begin.line, column + 1);
    out += gutter + "|\n";
    out += number + " | ";
    out += line;
    out += '\n';
    out += gutter + "|" + std::string(caret + 1, ' ') + std::string(length, '^') + "\n";
    out += message;
    return out;
}

std::string enum_expected_table_message(Kind found)
{
    return "expected table, found " + std::string(kind_name(found));
}

std::string out_of_range_message(std::string_view type_name)
{
    return "out-of-range value for " + std::string(type_name) + " type";
}

} // namespace qlm::toml
