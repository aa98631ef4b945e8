// The lexer of templates, rule for rule after Jinja's own (jinja2/lexer.py): data, comments, raw
// blocks and the tokens of tags, with the same whitespace control and newline handling.
#include "core/base/text.hpp"
#include "core/gguf/template_syntax.hpp"

#include <charconv>
#include <cstring>

namespace qlm::gguf::jinja {

// The line goes into the message text itself; the Error carries the kind Parse and no separate
// line field.
Error syntax_error(int line, std::string const& message)
{
    return Error(fmt::format("template syntax error on line {}: {}", line, message), ErrorKind::Parse);
}

namespace {

// Compares with six ASCII characters and needs no locale. Whitespace control and the gaps between
// tokens share this set, so a UTF-8 no-break space is not skipped; inside a tag its first byte
// starts a name.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Bytes from 0x80 up count as letters, so a UTF-8 name is taken whole without decoding. The cast
// matters where char is signed: a byte like 0xc3 would be negative there and fail the comparison.
bool is_name_start(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'
        || static_cast<unsigned char>(c) >= 0x80;
}

bool is_name_char(char c)
{
    return is_name_start(c) || (c >= '0' && c <= '9');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Python's "unicode-escape" decoding of a string literal's body.
Result<std::string> unescape(std::string_view body, int line)
{
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        // A backslash in the last position has nothing to escape and is copied as it stands.
        if (c != '\\' || i + 1 == body.size()) {
            out += c;
            continue;
        }
        char e = body[++i];
        // Reads exactly `digits` hex digits behind the escape letter and moves i onto the last
        // one. For \x41, i stands on the x, the next two bytes give 4 and 1, code becomes 4 * 16 +
        // 1 = 65, and "A" is appended.
        auto hex = [&](std::size_t digits) -> Result<> {
            char32_t code = 0;
            for (std::size_t k = 1; k <= digits; ++k) {
                if (i + k >= body.size())
                    return fail(syntax_error(line, "truncated escape in string"));
                char h = body[i + k];
                int d = is_digit(h)          ? h - '0'
                    : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                    : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                             : -1;
                if (d < 0)
                    return fail(syntax_error(line, "truncated escape in string"));
                code = code * 16 + char32_t(d);
            }
            // Eight digits can reach 0xffffffff, which still fits char32_t, so the range test can
            // wait until the whole number is read.
            if (code > 0x10ffff)
                return fail(syntax_error(line, "illegal Unicode character in string"));
            text::append_utf8(out, code >= 0xd800 && code < 0xe000 ? text::REPLACEMENT_CHARACTER : code);
            i += digits;
            return {};
        };
        switch (e) {
        // A backslash before a newline continues the line, so neither of them reaches the output.
        case '\n': break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case 'x': QLM_TRY(hex(2)); break;
        case 'u': QLM_TRY(hex(4)); break;
        case 'U': QLM_TRY(hex(8)); break;
        default:
            // Octal escapes take one to three digits: \101 runs through 1, 8 and 65 and gives "A".
            // The largest, \777, is 511 and so takes two bytes in UTF-8.
            if (e >= '0' && e <= '7') {
                unsigned code = unsigned(e - '0');
                for (int k = 0; k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7'; ++k)
                    code = code * 8 + unsigned(body[++i] - '0');
                text::append_utf8(out, char32_t(code));
            } else {
                // An unknown escape keeps its backslash, as in Python: \d stays two characters.
                out += '\\';
                out += e;
            }
        }
    }
    return out;
}

// A Lexer serves one source and one run(): the line counter moves forward only, and run() moves
// the tokens out when it ends. Positions are byte offsets into m_src, and the reading methods
// report where the next one has to resume.
class Lexer {
public:
    explicit Lexer(std::string source)
        : m_src(std::move(source))
    {
    }

    Result<std::vector<Token>> run()
    {
        std::size_t pos = 0;
        // One round takes the data up to the next opening mark and then the complete tag, comment
        // or raw block behind it, leaving pos just after that.
        while (pos < m_src.size()) {
            std::size_t found = find_begin(pos);
            std::string data = m_src.substr(pos, found - pos);
            if (found == m_src.size()) {
                push_data(std::move(data), pos);
                break;
            }
            // A mark was found, so found + 1 exists. The byte after it may not, and then reads as
            // '\0', which is no modifier.
            char kind = m_src[found + 1];
            char modifier = found + 2 < m_src.size() ? m_src[found + 2] : '\0';
            // The stripping has to come before the push, as pushed tokens are not changed again.
            // Data that was nothing but whitespace becomes empty and yields no token.
            if (modifier == '-')
                while (!data.empty() && is_space(data.back()))
                    data.pop_back();
            push_data(std::move(data), pos);
            // A '+' is stepped over like '-' but strips nothing. Since the sign belongs to the
            // mark, "{{-1}}" yields the number 1 without a minus operator.
            std::size_t after = found + 2 + ((modifier == '-' || modifier == '+') ? 1 : 0);
            if (kind == '%') {
                std::size_t raw_end = 0;
                // Tested before BlockBegin is pushed, because a raw block leaves no tag tokens
                // behind, just its body as data.
                if (raw_begin_at(after, raw_end)) {
                    QLM_TRY(read_raw(raw_end, pos));
                    continue;
                }
            }
            if (kind == '#') {
                auto end = m_src.find("#}", after);
                if (end == std::string::npos)
                    return fail(syntax_error(line_at(found), "Missing end of comment tag"));
                pos = end + 2;
                // The dash must lie at or behind `after`. In "{#-#}" the single dash was already
                // used as the opening modifier, so the whitespace after the comment stays.
                if (end > after && m_src[end - 1] == '-' && end - 1 >= after)
                    pos = skip_space(pos);
                continue;
            }
            // Pushes the opening token; read_tag then adds the contents and the matching end token
            // and moves pos behind the tag.
            m_tokens.push_back({kind == '{' ? Tok::VarBegin : Tok::BlockBegin, "", line_at(found), {}});
            QLM_TRY(read_tag(after, kind == '{', pos));
        }
        m_tokens.push_back({Tok::Eof, "", line_at(m_src.size()), {}});
        return std::move(m_tokens);
    }

private:
    // A '{' without a second mark character is ordinary data. The result m_src.size() means that
    // no mark is left; it can't be mistaken for one, since a mark starts at size - 2 at the
    // latest.
    std::size_t find_begin(std::size_t pos) const
    {
        for (std::size_t i = m_src.find('{', pos); i != std::string::npos; i = m_src.find('{', i + 1))
            if (i + 1 < m_src.size() && (m_src[i + 1] == '{' || m_src[i + 1] == '%' || m_src[i + 1] == '#'))
                return i;
        return m_src.size();
    }

    std::size_t skip_space(std::size_t pos) const
    {
        while (pos < m_src.size() && is_space(m_src[pos]))
            ++pos;
        return pos;
    }

    // Counts on from the furthest position asked so far, so the source is scanned once over the
    // whole run. Positions must therefore not go backwards: an earlier one would get the line of
    // the furthest. This is why run() pushes the data at pos before it asks for the line of found.
    int line_at(std::size_t pos)
    {
        for (; m_line_pos < pos && m_line_pos < m_src.size(); ++m_line_pos)
            if (m_src[m_line_pos] == '\n')
                ++m_line;
        return m_line;
    }

    // Neighbouring pieces are not joined, so the text on both sides of a comment becomes two Data
    // tokens.
    void push_data(std::string data, std::size_t pos)
    {
        if (!data.empty())
            m_tokens.push_back({Tok::Data, std::move(data), line_at(pos), {}});
    }

    // "{% raw %}", "{%- raw -%}" and the like; `end` is set past the tag.
    bool raw_begin_at(std::size_t pos, std::size_t& end) const
    {
        pos = skip_space(pos);
        // compare() shortens its length at the end of the source, so a tag cut off there simply
        // doesn't match. It would throw for a position beyond size(), which skip_space doesn't
        // produce from a valid one.
        if (m_src.compare(pos, 3, "raw") != 0)
            return false;
        pos = skip_space(pos + 3);
        if (m_src.compare(pos, 3, "-%}") == 0) {
            end = skip_space(pos + 3);
            return true;
        }
        if (m_src.compare(pos, 2, "%}") == 0) {
            end = pos + 2;
            return true;
        }
        // Something else follows "raw", as in "{% rawdata %}", so the tag is left to read_tag as
        // an ordinary block.
        return false;
    }

    // Finds the nearest complete endraw tag from start on. Other marks in between, such as "{{ x
    // }}" or "{% if %}", stay in the data unread. On success pos is set behind the endraw tag.
    Result<> read_raw(std::size_t start, std::size_t& pos)
    {
        for (std::size_t i = m_src.find("{%", start); i != std::string::npos; i = m_src.find("{%", i + 1)) {
            std::size_t j = i + 2;
            char modifier = j < m_src.size() ? m_src[j] : '\0';
            if (modifier == '-' || modifier == '+')
                ++j;
            j = skip_space(j);
            if (m_src.compare(j, 6, "endraw") != 0)
                continue;
            j = skip_space(j + 6);
            std::size_t end;
            if (m_src.compare(j, 3, "-%}") == 0)
                end = skip_space(j + 3);
            else if (m_src.compare(j, 3, "+%}") == 0)
                end = j + 3;
            else if (m_src.compare(j, 2, "%}") == 0)
                end = j + 2;
            else
                continue;
            // The body ends at i, the '{' of the endraw tag, and a '-' in that tag strips the
            // whitespace before it.
            std::string data = m_src.substr(start, i - start);
            if (modifier == '-')
                while (!data.empty() && is_space(data.back()))
                    data.pop_back();
            push_data(std::move(data), start);
            pos = end;
            return {};
        }
        // The line reported is the one where the body begins, not the end of the source where the
        // search gave up.
        return fail(syntax_error(line_at(start), "Missing end of raw directive"));
    }

    // Adds tokens from pos through the tag's end mark. out_pos is written just before a successful
    // return and left alone on failure.
    Result<> read_tag(std::size_t pos, bool variable, std::size_t& out_pos)
    {
        // The closing brackets still expected, innermost last. End marks are looked for only while
        // it is empty: in "{{ {'a': {}} }}" the first "}}" closes the two dicts one by one, and
        // the second ends the print statement.
        std::string balance;
        while (true) {
            if (pos >= m_src.size())
                return fail(syntax_error(line_at(pos),
                    variable ? "unexpected end of template, expected 'end of print statement'."
                             : "unexpected end of template, expected 'end of statement block'."));
            if (balance.empty()) {
                if (variable) {
                    // End marks with a sign are tried before the operators, or the '-' would be
                    // taken as a minus. There is no '+' form here: "{{ a +}}" yields a "+"
                    // operator and then the end.
                    if (m_src.compare(pos, 3, "-}}") == 0) {
                        m_tokens.push_back({Tok::VarEnd, "", line_at(pos), {}});
                        out_pos = skip_space(pos + 3);
                        return {};
                    }
                    if (m_src.compare(pos, 2, "}}") == 0) {
                        m_tokens.push_back({Tok::VarEnd, "", line_at(pos), {}});
                        out_pos = pos + 2;
                        return {};
                    }
                } else {
                    // Ends the block and keeps the whitespace after it, while the "-%}" below
                    // skips it.
                    if (m_src.compare(pos, 3, "+%}") == 0) {
                        m_tokens.push_back({Tok::BlockEnd, "", line_at(pos), {}});
                        out_pos = pos + 3;
                        return {};
                    }
                    if (m_src.compare(pos, 3, "-%}") == 0) {
                        m_tokens.push_back({Tok::BlockEnd, "", line_at(pos), {}});
                        out_pos = skip_space(pos + 3);
                        return {};
                    }
                    if (m_src.compare(pos, 2, "%}") == 0) {
                        m_tokens.push_back({Tok::BlockEnd, "", line_at(pos), {}});
                        out_pos = pos + 2;
                        return {};
                    }
                }
            }
            char c = m_src[pos];
            int line = line_at(pos);
            if (is_space(c)) {
                pos = skip_space(pos);
                continue;
            }
            if (is_digit(c)) {
                QLM_TRY(read_number(pos, line));
                continue;
            }
            if (is_name_start(c)) {
                std::size_t end = pos;
                while (end < m_src.size() && is_name_char(m_src[end]))
                    ++end;
                m_tokens.push_back({Tok::Name, m_src.substr(pos, end - pos), line, {}});
                pos = end;
                continue;
            }
            if (c == '\'' || c == '"') {
                std::size_t end = pos + 1;
                // A backslash takes the next byte with it, so an escaped quote doesn't end the
                // string. With a backslash as the last byte, end lands one past the size, hence
                // the >= below.
                while (end < m_src.size() && m_src[end] != c)
                    end += m_src[end] == '\\' ? 2 : 1;
                if (end >= m_src.size())
                    return fail(syntax_error(line,
                        fmt::format(
                            "unexpected char {} at {}", std::string(1, c) == "'" ? "\"'\"" : "'\"'", pos)));
                auto body = QLM_TRY(unescape(std::string_view(m_src).substr(pos + 1, end - pos - 1), line));
                m_tokens.push_back({Tok::String, std::move(body), line, {}});
                pos = end + 1;
                continue;
            }
            // The first match wins, so longer operators must stand before their own prefixes: with
            // "*" ahead of "**", "2**3" would give two "*" tokens.
            static char const* const OPS[] = {"//", "**", "==", "!=", "<=", ">=", "+", "-", "/", "*", "%",
                "~", "[", "]", "(", ")", "{", "}", ">", "<", "=", ".", ":", "|", ",", ";"};
            std::string op;
            for (char const* candidate : OPS)
                if (m_src.compare(pos, std::strlen(candidate), candidate) == 0) {
                    op = candidate;
                    break;
                }
            // Also reached by a lone "!", which is an operator just as part of "!=".
            if (op.empty())
                return fail(syntax_error(line, fmt::format("unexpected char '{}' at {}", c, pos)));
            // Stores the closing partner instead of the opening bracket, so the check below is a
            // plain comparison and the message can name what was expected: "(1]" reports ']' with
            // ')' expected.
            if (op == "(" || op == "[" || op == "{")
                balance += op == "(" ? ')' : op == "[" ? ']' : '}';
            else if (op == ")" || op == "]" || op == "}") {
                if (balance.empty())
                    return fail(syntax_error(line, fmt::format("unexpected '{}'", op)));
                if (balance.back() != op[0])
                    return fail(syntax_error(
                        line, fmt::format("unexpected '{}', expected '{}'", op, balance.back())));
                balance.pop_back();
            }
            m_tokens.push_back({Tok::Op, op, line, {}});
            pos += op.size();
        }
    }

    // Jinja's integer and float rules: digits with single "_" between them, 0b/0o/0x forms.
    Result<> read_number(std::size_t& pos, int line)
    {
        // Returns `at` itself when no digit stands there, which the callers read as no match.
        // "1_000" is taken whole, while "1__0" stops after the 1.
        auto digits = [&](std::size_t at, auto accept) {
            std::size_t end = at;
            if (end >= m_src.size() || !accept(m_src[end]))
                return at;
            ++end;
            while (end < m_src.size()) {
                if (accept(m_src[end]))
                    ++end;
                else if (m_src[end] == '_' && end + 1 < m_src.size() && accept(m_src[end + 1]))
                    end += 2;
                else
                    break;
            }
            return end;
        };
        auto dec = [](char c) { return is_digit(c); };
        // Behind a dot no float is read, so that "x.0.1" becomes x, ".", 0, ".", 1 and successive
        // indexes stay apart.
        bool preceded_by_dot = pos > 0 && m_src[pos - 1] == '.';
        std::size_t int_end = digits(pos, dec);
        // Float: digits, then a fraction and/or an exponent.
        if (!preceded_by_dot) {
            std::size_t end = int_end;
            bool has_fraction = false;
            if (end < m_src.size() && m_src[end] == '.') {
                std::size_t frac_end = digits(end + 1, dec);
                // A dot without a digit behind it is not part of the number: "1.x" gives 1, "."
                // and x.
                if (frac_end > end + 1) {
                    end = frac_end;
                    has_fraction = true;
                }
            }
            bool has_exponent = false;
            if (end < m_src.size() && (m_src[end] == 'e' || m_src[end] == 'E')) {
                std::size_t e = end + 1;
                if (e < m_src.size() && (m_src[e] == '+' || m_src[e] == '-'))
                    ++e;
                std::size_t exp_end = digits(e, dec);
                // An "e" without digits is left for the next token, so "1e+" gives 1, the name e
                // and "+".
                if (exp_end > e) {
                    end = exp_end;
                    has_exponent = true;
                }
            }
            if (has_fraction || has_exponent) {
                std::string text;
                // from_chars doesn't accept underscores, so "1_0.5e2" is parsed as "10.5e2", which
                // is 1050.
                for (std::size_t i = pos; i < end; ++i)
                    if (m_src[i] != '_')
                        text += m_src[i];
                double value = 0;
                std::from_chars(text.data(), text.data() + text.size(), value);
                m_tokens.push_back({Tok::Float, text, line, Value(value)});
                pos = end;
                return {};
            }
        }
        int base = 10;
        std::size_t start = pos;
        std::size_t end = int_end;
        if (m_src[pos] == '0' && pos + 1 < m_src.size()) {
            // Setting bit 0x20 turns an ASCII capital into its small letter, so 0X1F and 0x1f are
            // read alike.
            char p = char(m_src[pos + 1] | 0x20);
            // Unlike `digits`, this lets an underscore come first, as in "0x_ff".
            auto underscore_digits = [&](std::size_t at, auto accept) {
                std::size_t e = at;
                while (e < m_src.size()) {
                    if (accept(m_src[e]))
                        ++e;
                    else if (m_src[e] == '_' && e + 1 < m_src.size() && accept(m_src[e + 1]))
                        e += 2;
                    else
                        break;
                }
                return e;
            };
            if (p == 'b' || p == 'o' || p == 'x') {
                base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
                auto accept = [base](char c) {
                    if (base == 2)
                        return c == '0' || c == '1';
                    if (base == 8)
                        return c >= '0' && c <= '7';
                    return is_digit(c) || (char(c | 0x20) >= 'a' && char(c | 0x20) <= 'f');
                };
                std::size_t e = underscore_digits(pos + 2, accept);
                // A prefix without digits is none: "0xg" falls back to base 10 and gives 0,
                // followed by the name xg.
                if (e > pos + 2) {
                    start = pos + 2;
                    end = e;
                } else
                    base = 10;
            }
            if (base == 10) {
                // "0" may only be followed by more zeros.
                end = pos + 1;
                while (end < m_src.size()
                    && (m_src[end] == '0'
                        || (m_src[end] == '_' && end + 1 < m_src.size() && m_src[end + 1] == '0')))
                    end += m_src[end] == '_' ? 2 : 1;
            }
        }
        std::string text;
        for (std::size_t i = start; i < end; ++i)
            if (m_src[i] != '_')
                text += m_src[i];
        std::int64_t value = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
        // text holds at least one valid digit, so the range is all that can fail:
        // 9223372036854775807 passes and one more is refused.
        if (ec != std::errc())
            return fail(syntax_error(line, "integer literal too large"));
        m_tokens.push_back({Tok::Integer, text, line, Value(value)});
        // pos is the caller's variable in read_tag, which goes on from here.
        pos = end;
        return {};
    }

    std::string m_src;
    std::vector<Token> m_tokens;
    // m_line is the line of m_line_pos, counted from 1; line_at moves the two together.
    std::size_t m_line_pos = 0;
    int m_line = 1;
};

// Jinja reads "\r\n" and "\r" as "\n" and drops one newline at the very end.
std::string normalize(std::string_view source)
{
    std::string out;
    out.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        // Writes one newline for "\r" and skips a "\n" right behind it, so "a\r\nb" and "a\rb"
        // both become "a\nb".
        if (source[i] == '\r') {
            out += '\n';
            if (i + 1 < source.size() && source[i + 1] == '\n')
                ++i;
        } else
            out += source[i];
    }
    // Runs after the conversion, so a final "\r\n" counts as one newline. "x\n\n" keeps one of its
    // two.
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

} // namespace

// Offsets in messages refer to the normalized text, but line numbers match the source, since a
// line end of any form turns into one newline.
Result<std::vector<Token>> lex(std::string_view source)
{
    return Lexer(normalize(source)).run();
}

} // namespace qlm::gguf::jinja
