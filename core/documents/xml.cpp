/*
 * Provides a small, forgiving XML reader and the escaping that goes with it. XmlScanner walks the
 * text once and returns views into it, which tokenize_xml copies into an owned list. Text tokens
 * carry positions and stay escaped until unescape_xml is applied. Nothing checks that tags match
 * or nest properly; that is left to the callers, and odd input gives fewer tokens or literal text,
 * not an error.
 */
#include "core/documents/documents.hpp"

#include "core/base/encoding.hpp"
#include "core/base/text.hpp"
#include "core/documents/white_space.hpp"

#include <charconv>

namespace qlm::documents {

namespace {

// Where the first white space character of the text starts, or npos.
std::size_t first_white_space(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        auto byte = static_cast<unsigned char>(text[at]);
        // ASCII is settled here without decoding; other bytes are decoded whole, so that a
        // position inside a multi-byte character is not tested.
        if (byte < 0x80) {
            if (detail::is_ascii_space(static_cast<char>(byte)))
                return at;
            ++at;
            continue;
        }
        auto decoded = text::decode_at(text, at);
        if (decoded.valid && text::is_white_space(decoded.scalar))
            return at;
        at += decoded.length;
    }
    return std::string_view::npos;
}

std::optional<char32_t> numeric_reference(std::string_view body)
{
    // body is what stands between "&#" and ";".
    int base = 10;
    // XML allows just the lower-case "x" as the mark for hexadecimal: "x41" and "65" both give
    // "A".
    if (body.starts_with('x')) {
        base = 16;
        body.remove_prefix(1);
    }
    if (body.empty())
        return std::nullopt;
    for (char c : body) {
        bool digit = c >= '0' && c <= '9';
        bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit && !(base == 16 && hex))
            return std::nullopt;
    }
    std::uint32_t value = 0;
    auto [end, code] = std::from_chars(body.data(), body.data() + body.size(), value, base);
    // A number too large for 32 bits fails here, and unescape_xml then leaves the reference as it
    // was written.
    if (code != std::errc() || end != body.data() + body.size())
        return std::nullopt;
    // Values above the Unicode range and surrogates are no characters and have no valid UTF-8
    // form.
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    return static_cast<char32_t>(value);
}

std::optional<char> named_reference(std::string_view name)
{
    if (name == "lt")
        return '<';
    if (name == "gt")
        return '>';
    if (name == "amp")
        return '&';
    if (name == "quot")
        return '"';
    if (name == "apos")
        return '\'';
    return std::nullopt;
}

} // namespace

// Each call resumes at m_at and moves it forward, so the scan ends. The returned name and
// attributes are views, valid as long as the scanned text is.
std::optional<XmlTokenView> XmlScanner::next()
{
    while (m_at < m_text.size()) {
        auto begin = m_at;
        // Text runs to the next "<" or to the end of the input, so a text token is not empty.
        if (m_text[begin] != '<') {
            auto open = m_text.find('<', begin);
            m_at = open == std::string_view::npos ? m_text.size() : open;
            return XmlTokenView {XmlTokenView::Kind::Text, {}, {}, begin, m_at, false};
        }
        auto close = m_text.find('>', begin + 1);
        if (close == std::string_view::npos) {
            // An unclosed tag ends the scan: it and everything after it give nothing.
            m_at = m_text.size();
            return std::nullopt;
        }
        m_at = close + 1;
        auto inner = m_text.substr(begin + 1, close - begin - 1);
        // Declarations and processing instructions give no token; the loop goes on with what
        // follows.
        if (inner.starts_with('!') || inner.starts_with('?'))
            continue;
        if (inner.starts_with('/'))
            return XmlTokenView {
                XmlTokenView::Kind::End, detail::trim_white_space(inner.substr(1)), {}, begin, m_at, false};
        bool self_closing = inner.ends_with('/');
        // The slash must go before the name is split off, or "<w:p/>" would yield the name "w:p/".
        // self_closing was noted first for that reason.
        while (inner.ends_with('/'))
            inner.remove_suffix(1);
        // The attributes keep their leading white space: "w:p a="1"" splits into "w:p" and "
        // a="1"".
        auto split = first_white_space(inner);
        auto attrs = split == std::string_view::npos ? std::string_view() : inner.substr(split);
        return XmlTokenView {
            XmlTokenView::Kind::Start, inner.substr(0, split), attrs, begin, m_at, self_closing};
    }
    return std::nullopt;
}

// Names and attributes are copied, but text is kept as offsets, so the caller needs the original
// text to read it.
std::vector<XmlToken> tokenize_xml(std::string_view text)
{
    std::vector<XmlToken> tokens;
    XmlScanner scanner(text);
    while (auto token = scanner.next()) {
        switch (token->kind) {
        case XmlTokenView::Kind::Start:
            tokens.emplace_back(XmlStart {std::string(token->name), std::string(token->attrs), token->start,
                token->end, token->self_closing});
            break;
        case XmlTokenView::Kind::End: tokens.emplace_back(XmlEnd {std::string(token->name)}); break;
        case XmlTokenView::Kind::Text: tokens.emplace_back(XmlText {token->start, token->end}); break;
        }
    }
    return tokens;
}

// A single pass, so the result is not unescaped again: "&amp;lt;" becomes "&lt;" and not "<".
std::string unescape_xml(std::string_view text)
{
    if (text.find('&') == std::string_view::npos)
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        auto amp = text.find('&', at);
        if (amp == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        out.append(text.substr(at, amp - at));
        auto semi = text.find(';', amp + 1);
        // With no semicolon left, no later "&" can begin a reference either, so the rest is copied
        // as it stands.
        if (semi == std::string_view::npos) {
            out.append(text.substr(amp));
            break;
        }
        auto body = text.substr(amp + 1, semi - amp - 1);
        if (auto named = named_reference(body)) {
            out += *named;
            at = semi + 1;
            continue;
        }
        if (body.starts_with('#')) {
            if (auto scalar = numeric_reference(body.substr(1))) {
                text::append_utf8(out, *scalar);
                at = semi + 1;
                continue;
            }
        }
        // Not a reference: the "&" stays and the rest is read as ordinary text.
        out += '&';
        // Going on just behind the "&" and not behind the semicolon lets a real reference further
        // on be found: "a & b &lt; c" becomes "a & b < c".
        at = amp + 1;
    }
    return out;
}

std::string escape_xml(std::string_view text)
{
    return encoding::escape_markup(text);
}

// Finds a value written in double quotes. The result is a view into tag and still escaped; a
// missing attribute or closing quote gives no value, while an empty value gives an empty view.
std::optional<std::string_view> attr_value(std::string_view tag, std::string_view name)
{
    std::string key = std::string(name) + "=\"";
    auto at = tag.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    auto begin = at + key.size();
    auto end = tag.find('"', begin);
    if (end == std::string_view::npos)
        return std::nullopt;
    return tag.substr(begin, end - begin);
}

// Gives one string for each range, in the same order, so results can be matched by index. Ranges
// are byte offsets into this same xml, with start no greater than end; a start past the end of the
// text makes substr throw.
std::vector<std::string> run_texts(std::string_view xml, std::vector<ByteRange> const& ranges)
{
    std::vector<std::string> texts;
    texts.reserve(ranges.size());
    for (auto range : ranges)
        texts.push_back(unescape_xml(xml.substr(range.start, range.end - range.start)));
    return texts;
}

} // namespace qlm::documents
