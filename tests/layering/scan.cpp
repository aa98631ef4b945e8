/*
 * Splits a source text into the facts the layering checks need, in one pass and without parsing
 * the language: quoted includes, namespaces that declare something, and words with their line and
 * surroundings. A loop looks at the next character and hands over to a routine that moves the
 * cursor past a whole token, comment, literal or directive, so text inside those is not taken for
 * code. Tokens also feed a small state machine for the innermost open body, kept on a stack of
 * braces, which tells namespaces of mere forward declarations from those with content.
 */
#include "tests/layering/layering.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace qlm::layering {

namespace {

bool is_word_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// A cursor over a source text that steps over what cannot hold a declaration.
class Scanner {
public:
    explicit Scanner(std::string_view text)
        : m_text(text)
    {
    }

    SourceFacts run()
    {
        while (m_at < m_text.size())
            step();
        // A body never closed counts as declaring.
        for (auto const& frame : m_frames)
            if (frame.declared)
                m_declared[*frame.declared].has_content = true;
        // Names come out in the order their namespaces were opened, and one opened twice with
        // content is listed twice.
        for (auto& declared : m_declared)
            if (declared.has_content)
                m_facts.namespaces.push_back(std::move(declared.name));
        return std::move(m_facts);
    }

private:
    // A body opened by '{': a namespace (with its full name and its place in the facts) or anything
    // else.
    struct Frame {
        bool is_namespace;
        std::string name;
        // An index into m_declared, not a pointer, because that vector can grow while the body is
        // open; empty for an unnamed namespace and for other braces.
        std::optional<std::size_t> declared;
        // Where a body of nothing but "class Name;" and "struct Name;" lines is.
        enum class Forward { Keyword, Name, Semicolon, No } forward = Forward::Keyword;
    };

    // A namespace body that only names classes of another module declares nothing of its own.
    void feed(std::string_view token)
    {
        if (m_frames.empty() || !m_frames.back().is_namespace)
            return;
        using enum Frame::Forward;
        // `class Link;` goes from Keyword to Name to Semicolon and back to Keyword. A token out of
        // turn, such as the brace in `class Link {`, gives No, which no branch leaves, so one real
        // declaration marks the body for good.
        auto& forward = m_frames.back().forward;
        if (forward == Keyword && (token == "class" || token == "struct"))
            forward = Name;
        else if (forward == Name && !token.empty() && is_word_char(token.front()))
            forward = Semicolon;
        else if (forward == Semicolon && token == ";")
            forward = Keyword;
        else
            forward = No;
    }

    char peek(std::size_t ahead = 0) const
    {
        // The NUL past the end is no word character, blank or digit, so loops over peek() stop
        // there without a bounds test of their own.
        return m_at + ahead < m_text.size() ? m_text[m_at + ahead] : '\0';
    }

    void step()
    {
        char c = peek();
        if (std::isspace(static_cast<unsigned char>(c))) {
            // Blanks keep the flag, so an indented '#' still starts a directive.
            m_line_start = m_line_start || c == '\n';
            m_last_word_ends_raw = false;
            ++m_at;
        } else if (c == '#' && m_line_start) {
            directive();
        } else if (c == '/' && peek(1) == '/') {
            skip_to_line_end();
        } else if (c == '/' && peek(1) == '*') {
            auto end = m_text.find("*/", m_at + 2);
            m_at = end == std::string_view::npos ? m_text.size() : end + 2;
        } else if (c == '"' || c == '\'') {
            quoted(c);
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            // Digit separators (1'000) are part of the number, not a character literal.
            while (is_word_char(peek()) || peek() == '\'' || peek() == '.')
                ++m_at;
            feed("0");
            m_last_word.clear();
            m_line_start = false;
        } else if (is_word_char(c)) {
            word();
        } else {
            punctuation(c);
        }
    }

    void skip_to_line_end()
    {
        while (m_at < m_text.size() && m_text[m_at] != '\n')
            ++m_at;
    }

    // A preprocessor line with its continuations; only a quoted include is kept.
    void directive()
    {
        std::size_t start = m_at;
        // At the '#' itself the first comparison fails, so the character before it is not read,
        // even at the very start of the text.
        while (m_at < m_text.size() && !(m_text[m_at] == '\n' && m_text[m_at - 1] != '\\'))
            ++m_at;
        std::string_view line = m_text.substr(start + 1, m_at - start - 1);
        auto rest = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
        if (!rest.starts_with("include"))
            return;
        auto open = rest.find('"');
        auto close = open == std::string_view::npos ? open : rest.find('"', open + 1);
        if (close != std::string_view::npos)
            m_facts.includes.emplace_back(rest.substr(open + 1, close - open - 1));
    }

    void quoted(char quote)
    {
        // A raw string: R"delimiter( ... )delimiter", also with an encoding prefix.
        if (quote == '"' && m_last_word_ends_raw) {
            auto paren = m_text.find('(', m_at);
            // For R"--(text)--" the two characters between quote and parenthesis make the closing
            // )--", so a plain quote or parenthesis inside does not end the text.
            std::string closing = ")" + std::string(m_text.substr(m_at + 1, paren - m_at - 1)) + "\"";
            auto end = paren == std::string_view::npos ? paren : m_text.find(closing, paren);
            m_at = end == std::string_view::npos ? m_text.size() : end + closing.size();
        } else {
            ++m_at;
            // An escape is passed as two characters, so an escaped quote does not close the text.
            // The cursor may end beyond the last character, which peek() and the loop in run()
            // allow for.
            while (m_at < m_text.size() && m_text[m_at] != quote && m_text[m_at] != '\n')
                m_at += m_text[m_at] == '\\' ? 2 : 1;
            ++m_at;
        }
        feed("\"");
        m_last_word.clear();
        m_last_word_ends_raw = false;
        m_line_start = false;
    }

    void word()
    {
        std::size_t start = m_at;
        while (is_word_char(peek()))
            ++m_at;
        std::string_view found = m_text.substr(start, m_at - start);
        // Has to follow the loop above, as record() looks for the parenthesis of a call from m_at,
        // the end of the word.
        record(start, found);
        m_last_word_ends_raw
            = found == "R" || found == "LR" || found == "uR" || found == "UR" || found == "u8R";
        m_line_start = false;
        // m_last_word still holds the word before this one. `using namespace x;` opens no body, so
        // there the word is fed as a plain token.
        if (found == "namespace" && m_last_word != "using")
            namespace_head();
        else
            feed(found);
        m_last_word = std::string(found);
    }

    // After the word namespace: a name (perhaps none), then '{' opens it and '=' makes an alias.
    void namespace_head()
    {
        std::string name;
        while (true) {
            while (std::isspace(static_cast<unsigned char>(peek())))
                ++m_at;
            if (is_word_char(peek())) {
                std::size_t start = m_at;
                while (is_word_char(peek()))
                    ++m_at;
                auto part = m_text.substr(start, m_at - start);
                if (part != "inline")
                    name += part;
            } else if (peek() == ':' && peek(1) == ':') {
                name += "::";
                m_at += 2;
            } else {
                break;
            }
        }
        // An alias such as `namespace stdfs = std::filesystem;` opens no body but is content of
        // the one around it.
        if (peek() != '{') {
            feed("namespace");
            return;
        }
        ++m_at;
        // Fed before the new frame is pushed, so it goes to the body around it, which then counts
        // as having content; the new body starts in a Keyword state of its own.
        feed("{");
        // Inside a::b, the name c becomes a::b::c. An unnamed namespace takes the name of the one
        // around it, so a namespace nested in it still gets its full outer name.
        std::string full = enclosing_namespace();
        if (!name.empty())
            full += (full.empty() ? "" : "::") + name;
        Frame frame {.is_namespace = true, .name = full, .declared = std::nullopt};
        if (!name.empty()) {
            frame.declared = m_declared.size();
            m_declared.push_back({full, false});
        }
        m_frames.push_back(std::move(frame));
    }

    std::string enclosing_namespace() const
    {
        for (auto it = m_frames.rbegin(); it != m_frames.rend(); ++it)
            if (it->is_namespace)
                return it->name;
        return {};
    }

    // The word with what stands around it; the words before count only when nothing but blanks
    // and "::" stand between.
    void record(std::size_t start, std::string_view found)
    {
        // Counts on from the last word, so no character is looked at twice, and line feeds in
        // skipped comments, literals and directives are included.
        for (; m_counted < start; ++m_counted)
            m_line += m_text[m_counted] == '\n' ? 1 : 0;
        Word word {.text = std::string(found),
            .line = m_line,
            .qualifier = {},
            .member = false,
            .called = false,
            .declared = false};
        auto before = m_text.substr(0, start);
        auto back = [&] {
            while (!before.empty() && std::isspace(static_cast<unsigned char>(before.back())))
                before.remove_suffix(1);
        };
        back();
        if (before.ends_with("::")) {
            // "return ::rename(...)" names the global one: a qualifier stands right before "::".
            before.remove_suffix(2);
            // Just the nearest part is kept: std::filesystem::copy gives copy the qualifier
            // filesystem.
            auto end = before.size();
            while (!before.empty() && is_word_char(before.back()))
                before.remove_suffix(1);
            word.qualifier = std::string(m_text.substr(before.size(), end - before.size()));
        } else {
            word.member = before.ends_with('.') || before.ends_with("->");
            auto end = before.size();
            while (!before.empty() && is_word_char(before.back()))
                before.remove_suffix(1);
            auto const previous = m_text.substr(before.size(), end - before.size());
            constexpr std::string_view EXPRESSION_KEYWORDS[]
                = {"return", "else", "case", "throw", "do", "co_return", "co_await", "co_yield"};
            // In `Link link(display)` the word before link is Link, so link is declared; in
            // `return rename(a, b)` it is one of the keywords above, so rename is not.
            word.declared = !previous.empty() && !std::isdigit(static_cast<unsigned char>(previous.front()))
                && std::ranges::find(EXPRESSION_KEYWORDS, previous) == std::end(EXPRESSION_KEYWORDS);
        }
        auto after = m_at;
        while (after < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[after])))
            ++after;
        word.called = after < m_text.size() && m_text[after] == '(';
        m_facts.words.push_back(std::move(word));
    }

    void punctuation(char c)
    {
        // The closing brace is left out: it would turn a body of forward declarations to No just
        // before the test below reads its state.
        if (c != '}')
            feed(std::string_view(&c, 1));
        if (c == '{') {
            m_frames.push_back({.is_namespace = false, .name = {}, .declared = std::nullopt});
        } else if (c == '}' && !m_frames.empty()) {
            auto const& frame = m_frames.back();
            if (frame.declared && frame.forward != Frame::Forward::Keyword)
                m_declared[*frame.declared].has_content = true;
            m_frames.pop_back();
        }
        m_last_word.clear();
        m_last_word_ends_raw = false;
        m_line_start = false;
        ++m_at;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
    // Line feeds are counted up to m_counted: the line of the word last recorded.
    std::size_t m_counted = 0;
    int m_line = 1;
    bool m_line_start = true;
    std::string m_last_word;
    bool m_last_word_ends_raw = false;
    std::vector<Frame> m_frames;
    struct Declared {
        std::string name;
        bool has_content;
    };
    // Kept apart from the frames, since those are popped when a body closes and the names are
    // needed at the end of run().
    std::vector<Declared> m_declared;
    SourceFacts m_facts;
};

} // namespace

SourceFacts scan_source(std::string_view text)
{
    return Scanner(text).run();
}

} // namespace qlm::layering
