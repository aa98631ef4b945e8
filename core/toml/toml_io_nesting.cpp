#include "core/toml/toml_io_nesting.hpp"

#include "core/base/text.hpp"

#include <fmt/format.h>

#include <vector>

namespace qlm::toml {

namespace {

// One pass over the text with a state of its own, no recursion: a header or a key is read part by
// part, a value bracket by bracket, and the level of the place reached is kept.
class NestingScan {
public:
    explicit NestingScan(std::string_view text)
        : m_text(text)
    {
    }

    std::optional<Span> run();

private:
    enum class Mode { LineStart, Header, Key, Value, RestOfLine };
    // An open inline array, or an open inline table; `level` is that of the array's elements, or
    // of the table itself.
    struct Frame {
        bool array;
        std::size_t level;
    };

    char at(std::size_t offset) const { return offset < m_text.size() ? m_text[offset] : '\0'; }
    void next_line()
    {
        m_line_start = m_pos;
        ++m_line;
    }
    // Passes over the string that opens at the current place, as far as it reaches.
    void skip_string();
    void skip_comment();
    // One level more; false beyond the bound, with the place kept.
    bool enter(std::size_t& level);
    void start_key(std::size_t level);
    // After a closing bracket: back in the array, table or line around it.
    void after_close();

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::size_t m_line = 1;
    std::size_t m_line_start = 0;
    Mode m_mode = Mode::LineStart;
    std::vector<Frame> m_frames;
    // The level of the keys under the last header.
    std::size_t m_table_level = 0;
    // The level of the key read so far, or of the value that comes next.
    std::size_t m_level = 0;
    bool m_part_expected = false;
    bool m_array_header = false;
    std::optional<Span> m_too_deep;
};

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// What cannot stand in a key part: the rest (even what TOML refuses there) continues the part.
bool ends_key_part(char c)
{
    return is_space(c) || c == '\n' || c == '.' || c == '=' || c == '[' || c == ']' || c == '{' || c == '}'
        || c == ',' || c == '#' || c == '"' || c == '\'';
}

void NestingScan::skip_string()
{
    char const quote = m_text[m_pos];
    bool const escapes = quote == '"';
    if (at(m_pos + 1) == quote && at(m_pos + 2) == quote) {
        m_pos += 3;
        while (m_pos < m_text.size()) {
            char const c = m_text[m_pos];
            if (c == quote && at(m_pos + 1) == quote && at(m_pos + 2) == quote) {
                m_pos += 3;
                // Up to two quotes right before the closing three belong to the text.
                for (int extra = 0; extra < 2 && at(m_pos) == quote; ++extra)
                    ++m_pos;
                return;
            }
            ++m_pos;
            if (c == '\n')
                next_line();
            else if (c == '\\' && escapes && m_pos < m_text.size() && m_text[m_pos] != '\n')
                ++m_pos;
        }
        return;
    }
    ++m_pos;
    // A one-line string ends at its quote; at a line feed it is unclosed, which the parser reports.
    while (m_pos < m_text.size() && m_text[m_pos] != '\n') {
        char const c = m_text[m_pos++];
        if (c == quote)
            return;
        if (c == '\\' && escapes && at(m_pos) != '\n' && m_pos < m_text.size())
            ++m_pos;
    }
}

void NestingScan::skip_comment()
{
    while (m_pos < m_text.size() && m_text[m_pos] != '\n')
        ++m_pos;
}

bool NestingScan::enter(std::size_t& level)
{
    if (++level <= MAX_NESTING)
        return true;
    auto const column = text::char_count(m_text.substr(m_line_start, m_pos - m_line_start)) + 1;
    m_too_deep = Span {Position {m_line, column}, Position {m_line, column + 1}};
    return false;
}

void NestingScan::start_key(std::size_t level)
{
    m_mode = Mode::Key;
    m_level = level;
    m_part_expected = true;
}

void NestingScan::after_close()
{
    if (m_frames.empty()) {
        m_mode = Mode::RestOfLine;
        return;
    }
    m_mode = Mode::Value;
    if (m_frames.back().array)
        m_level = m_frames.back().level;
}

std::optional<Span> NestingScan::run()
{
    while (m_pos < m_text.size()) {
        char const c = m_text[m_pos];
        if (c == '\n') {
            ++m_pos;
            next_line();
            // A line feed inside an inline array is white space; everything else ends at it.
            if (m_frames.empty())
                m_mode = Mode::LineStart;
            continue;
        }
        if (c == '#') {
            skip_comment();
            continue;
        }
        if (is_space(c)) {
            ++m_pos;
            continue;
        }
        switch (m_mode) {
        case Mode::LineStart:
            if (c == '[') {
                m_array_header = at(m_pos + 1) == '[';
                m_pos += m_array_header ? 2 : 1;
                m_mode = Mode::Header;
                m_level = 0;
                m_part_expected = true;
            } else {
                start_key(m_table_level);
            }
            continue;
        case Mode::Header:
        case Mode::Key:
            if (c == '.') {
                m_part_expected = true;
                ++m_pos;
            } else if (m_mode == Mode::Key && c == '=') {
                m_mode = Mode::Value;
                ++m_pos;
            } else if (m_mode == Mode::Header && c == ']') {
                // The array of an array-of-tables header is one level more.
                if (m_array_header && !enter(m_level))
                    return m_too_deep;
                m_pos += m_array_header && at(m_pos + 1) == ']' ? 2 : 1;
                m_table_level = m_level;
                m_mode = Mode::RestOfLine;
            } else if (m_mode == Mode::Key && c == '}' && !m_frames.empty() && !m_frames.back().array) {
                m_frames.pop_back();
                ++m_pos;
                after_close();
            } else if (c == '"' || c == '\'' || !ends_key_part(c)) {
                if (m_part_expected && !enter(m_level))
                    return m_too_deep;
                m_part_expected = false;
                if (c == '"' || c == '\'') {
                    skip_string();
                } else {
                    while (m_pos < m_text.size() && !ends_key_part(m_text[m_pos]))
                        ++m_pos;
                }
            } else {
                ++m_pos;
            }
            continue;
        case Mode::Value:
            if (c == '"' || c == '\'') {
                skip_string();
                continue;
            }
            if (c == '[') {
                if (!enter(m_level))
                    return m_too_deep;
                m_frames.push_back(Frame {true, m_level});
            } else if (c == '{') {
                m_frames.push_back(Frame {false, m_level});
                start_key(m_level);
            } else if ((c == ']' || c == '}') && !m_frames.empty() && m_frames.back().array == (c == ']')) {
                m_frames.pop_back();
                ++m_pos;
                after_close();
                continue;
            } else if (c == ',' && !m_frames.empty()) {
                if (m_frames.back().array)
                    m_level = m_frames.back().level;
                else
                    start_key(m_frames.back().level);
            }
            ++m_pos;
            continue;
        case Mode::RestOfLine:
            if (c == '"' || c == '\'')
                skip_string();
            else
                ++m_pos;
            continue;
        }
    }
    return std::nullopt;
}

} // namespace

std::string nested_too_deep_message()
{
    return fmt::format("keys, tables and arrays nest more than {} levels deep", MAX_NESTING);
}

std::optional<Span> first_level_too_deep(std::string_view text)
{
    return NestingScan(text).run();
}

} // namespace qlm::toml
