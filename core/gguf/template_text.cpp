/*
 * Strips, splits, replaces, recases, classifies and formats text by Unicode character. Work goes
 * one of two ways: directly on the UTF-8 bytes, giving offsets or views into the caller's text, or
 * through decoded code points that are encoded into new strings. The byte route for stripping must
 * prove its piece well-formed, because decoding turns bad bytes into U+FFFD and both routes have
 * to agree; where it can't, it returns none and the caller goes on to py_strip. The answer for a
 * whole text is remembered in its TextBytes, the only state kept between calls. Returned views
 * live no longer than the text they were cut from.
 */
#include "core/gguf/template_text.hpp"

#include "core/base/text.hpp"
#include "core/gguf/template_engine.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace qlm::gguf::jinja {

namespace {

// One element per character, so indexes into the result are character positions as Python counts
// them.
std::vector<char32_t> decode(std::string_view s)
{
    std::vector<char32_t> out;
    for (char32_t c : text::scalars(s))
        out.push_back(c);
    return out;
}

std::string encode(std::vector<char32_t> const& cs, std::size_t from = 0, std::size_t to = std::string::npos)
{
    std::string out;
    // Clamping lets the default npos mean "to the end".
    to = std::min(to, cs.size());
    for (std::size_t i = from; i < to; ++i)
        text::append_utf8(out, cs[i]);
    return out;
}

std::string encode_one(char32_t c)
{
    std::string out;
    text::append_utf8(out, c);
    return out;
}

// A character is cased when its two case forms differ: "a" gives "a" and "A", while a digit gives
// itself twice. The comparison is made on strings because one character's case form can be several
// characters.
bool is_cased(char32_t c)
{
    auto s = encode_one(c);
    return text::to_lower(s) != text::to_upper(s);
}

bool is_lower_char(char32_t c)
{
    auto s = encode_one(c);
    return is_cased(c) && text::to_lower(s) == s;
}

bool is_upper_char(char32_t c)
{
    auto s = encode_one(c);
    return is_cased(c) && text::to_upper(s) == s;
}

} // namespace

// str.isspace(): the characters of bidirectional class WS, B or S, and Zs.
bool py_space(char32_t c)
{
    // The range 0x1c to 0x1f counts as white space in Python although C's isspace leaves it out.
    // The zero-width space U+200B lies just past the 0x2000 range and does not count. ascii_space,
    // strip_ascii and wide_space repeat parts of this set and must agree with it.
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f
        || c == 0x3000;
}

namespace {

bool is_ascii(std::string_view s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// Whether a text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF), so
// that decoding it and encoding it again gives the same bytes. Runs of ASCII, most of any chat,
// are passed over sixteen bytes at a time.
bool well_formed(std::string_view piece)
{
    auto const* p = reinterpret_cast<unsigned char const*>(piece.data());
    std::size_t const n = piece.size();
    std::size_t i = 0;
    // Tells whether a trailing byte is present and in range. The bound on `at` makes a sequence
    // cut off by the end of the text fail instead of reading past it; the narrower limits serve
    // only for second bytes.
    auto continues = [&](std::size_t at, unsigned char low = 0x80, unsigned char high = 0xbf) {
        return at < n && p[at] >= low && p[at] <= high;
    };
    while (i < n) {
        while (i + 16 <= n) {
            // memcpy reads the words without any demand on alignment. The mask picks the top bit
            // of every byte, so a non-zero result means a non-ASCII byte somewhere in the sixteen,
            // and the step below then takes one character before blocks are tried again.
            std::uint64_t a, b;
            std::memcpy(&a, p + i, 8);
            std::memcpy(&b, p + i + 8, 8);
            if ((a | b) & 0x8080808080808080ull)
                break;
            i += 16;
        }
        if (i >= n)
            break;
        unsigned char c = p[i];
        if (c < 0x80) {
            // Two-byte leads start at 0xc2, because 0xc0 and 0xc1 could only spell values below
            // 0x80 in overlong form.
            ++i;
        } else if (c >= 0xc2 && c <= 0xdf) {
            if (!continues(i + 1))
                return false;
            i += 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            // After 0xe0 a second byte under 0xa0 would spell a value below U+0800, which fits two
            // bytes. After 0xed one above 0x9f would spell a surrogate, from U+D800 on.
            unsigned char low = c == 0xe0 ? 0xa0 : 0x80, high = c == 0xed ? 0x9f : 0xbf;
            if (!continues(i + 1, low, high) || !continues(i + 2))
                return false;
            i += 3;
        } else if (c >= 0xf0 && c <= 0xf4) {
            // After 0xf0 a second byte under 0x90 would spell a value below U+10000; after 0xf4
            // the limit 0x8f keeps the value at or under U+10FFFF.
            unsigned char low = c == 0xf0 ? 0x90 : 0x80, high = c == 0xf4 ? 0x8f : 0xbf;
            if (!continues(i + 1, low, high) || !continues(i + 2) || !continues(i + 3))
                return false;
            i += 4;
        } else
            return false;
    }
    return true;
}

} // namespace

namespace {

// Where stripping ASCII characters or white space cuts a text, working on the bytes at both ends
// only: a lead byte never continues the character before it, so a well-formed character found at
// the end is where decoding the whole text would find it.
std::pair<std::size_t, std::size_t> strip_bounds(
    std::string_view s, std::optional<std::string> const& chars, bool left, bool right)
{
    // Callers make sure that `chars` is ASCII. The test for c < 0x80 must come before the
    // narrowing to char: U+0141 would otherwise shrink to 0x41 and be stripped as an "A".
    auto strip_it = [&](char32_t c) {
        return chars ? c < 0x80 && chars->find(char(c)) != std::string::npos : py_space(c);
    };
    // Python's white space within ASCII, asked at every byte of the ends without a call.
    auto strip_ascii = [&](unsigned char c) {
        return chars ? chars->find(char(c)) != std::string::npos
                     : (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20);
    };
    std::size_t from = 0, to = s.size();
    if (left)
        while (from < to) {
            if (auto c = static_cast<unsigned char>(s[from]); c < 0x80) {
                if (!strip_ascii(c))
                    break;
                ++from;
                continue;
            }
            // Ill-formed bytes end the strip, since they would decode to U+FFFD, which is neither
            // white space nor an ASCII character to strip.
            auto d = text::decode_at(s, from);
            if (!d.valid || !strip_it(d.scalar))
                break;
            from += d.length;
        }
    if (right)
        while (to > from) {
            // Going backwards, the start of a wider character isn't known, so two bytes are tried
            // and then three, and a try counts only if the character fills exactly those bytes.
            // For U+3000 (e3 80 80) the two-byte try starts on a trailing byte and fails; the
            // three-byte one succeeds. The limit to - from keeps the search from crossing the left
            // cut.
            std::size_t length = 0;
            if (auto c = static_cast<unsigned char>(s[to - 1]); c < 0x80)
                length = strip_ascii(c) ? 1 : 0;
            else
                // Python's white space beyond ASCII takes two or three bytes.
                for (std::size_t n = 2; n <= 3 && !length && n <= to - from; ++n) {
                    auto d = text::decode_at(s, to - n);
                    if (d.valid && d.length == n && strip_it(d.scalar))
                        length = n;
                }
            if (!length)
                break;
            to -= length;
        }
    return {from, to};
}

} // namespace

bool well_formed_piece(TextBytes const& whole, std::string_view piece)
{
    // A negative value means not yet examined. Relaxed order is enough because the answer depends
    // only on the bytes: two threads may both compute it, but they store the same result.
    auto known = whole.well_formed.load(std::memory_order_relaxed);
    if (known < 0) {
        known = well_formed(whole.bytes) ? 1 : 0;
        whole.well_formed.store(known, std::memory_order_relaxed);
    }
    // A bad byte elsewhere in the whole says nothing about this piece, so the piece is scanned by
    // itself.
    if (!known)
        return well_formed(piece);
    // Cut from well-formed bytes, a piece is well-formed when neither of its ends falls inside a
    // character: the byte at either end is not a continuation byte.
    auto starts_character = [&](std::size_t at) {
        return at >= whole.bytes.size() || (static_cast<unsigned char>(whole.bytes[at]) & 0xc0) != 0x80;
    };
    // The subtraction has meaning only if `piece` points into whole.bytes. For "é" (c3 a9), a
    // piece starting at offset 1 begins on a9, whose top bits are 10, and is refused.
    auto from = std::size_t(piece.data() - whole.bytes.data());
    return starts_character(from) && starts_character(from + piece.size());
}

namespace {

// Python's white space within ASCII.
bool ascii_space(char c)
{
    auto b = static_cast<unsigned char>(c);
    return (b >= 0x09 && b <= 0x0d) || (b >= 0x1c && b <= 0x20);
}

// Whether `bytes` are one character of Python's white space beyond ASCII, all of which take two
// or three bytes.
bool wide_space(std::string_view bytes)
{
    // Encoded forms of the three-byte characters that py_space accepts. If one list changes, the
    // other must too, or trimmed_piece would return text that py_strip cuts further.
    static constexpr std::string_view THREE_BYTES[]
        = {"\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
            "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",
            "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    if (bytes.size() == 2)
        return bytes == "\xc2\x85" || bytes == "\xc2\xa0";
    // The lead byte is tested first, so most three-byte characters are turned away without going
    // through the list.
    auto const lead = static_cast<unsigned char>(bytes.empty() ? 0 : bytes[0]);
    if (bytes.size() != 3 || lead < 0xe1 || lead > 0xe3)
        return false;
    for (auto w : THREE_BYTES)
        if (bytes == w)
            return true;
    return false;
}

} // namespace

std::optional<std::string_view> trimmed_piece(Value const& v)
{
    if (!v.is_string())
        return std::nullopt;
    std::string_view const s = v.str();
    std::size_t from = 0, to = s.size();
    while (from < to && ascii_space(s[from]))
        ++from;
    while (to > from && ascii_space(s[to - 1]))
        --to;
    auto const piece = s.substr(from, to - from);
    // Only an end byte of 0x80 or more can belong to wide white space, so ASCII ends cost one
    // comparison each. The min() calls keep the offset from wrapping when the piece is shorter
    // than two or three bytes; substr at the front shortens by itself.
    bool const wide_ends = !piece.empty()
        && ((static_cast<unsigned char>(piece.front()) >= 0x80
                && (wide_space(piece.substr(0, 2)) || wide_space(piece.substr(0, 3))))
            || (static_cast<unsigned char>(piece.back()) >= 0x80
                && (wide_space(piece.substr(piece.size() - std::min<std::size_t>(2, piece.size())))
                    || wide_space(piece.substr(piece.size() - std::min<std::size_t>(3, piece.size()))))));
    if (wide_ends || !well_formed_piece(v.text_bytes(), piece))
        return std::nullopt;
    return piece;
}

std::optional<std::pair<std::size_t, std::size_t>> py_strip_span(std::string_view s,
    std::optional<std::string> const& chars, bool left, bool right, TextBytes const* whole)
{
    // strip_bounds compares `chars` byte by byte, which would be wrong for a set holding
    // multi-byte characters.
    if (chars && !is_ascii(*chars))
        return std::nullopt;
    auto [from, to] = strip_bounds(s, chars, left, right);
    auto piece = s.substr(from, to - from);
    if (whole ? !well_formed_piece(*whole, piece) : !well_formed(piece))
        return std::nullopt;
    return std::pair {from, to};
}

std::string py_strip(std::string_view s, std::optional<std::string> const& chars, bool left, bool right)
{
    // With a non-ASCII set both texts are decoded, so whole characters are compared. `chars` is a
    // set and not a prefix: stripping "ab" removes any mixture of a and b from the ends.
    if (chars && !is_ascii(*chars)) {
        auto cs = decode(s);
        auto set = decode(*chars);
        std::size_t from = 0, to = cs.size();
        auto in_set = [&](char32_t c) { return std::find(set.begin(), set.end(), c) != set.end(); };
        if (left)
            while (from < to && in_set(cs[from]))
                ++from;
        if (right)
            while (to > from && in_set(cs[to - 1]))
                --to;
        return encode(cs, from, to);
    }
    auto [from, to] = strip_bounds(s, chars, left, right);
    auto piece = s.substr(from, to - from);
    // Ill-formed parts become U+FFFD, as decoding the text makes them.
    return well_formed(piece) ? std::string(piece) : text::to_valid_utf8(piece);
}

// A negative maxsplit never counts down to zero and so sets no limit. An empty separator would be
// found at the same place for ever, so callers must rule it out. With a limit of 1, "a,b,c" gives
// "a" and "b,c" from the left, but "a,b" and "c" from the right.
std::vector<std::string_view> py_split_views(
    std::string_view s, std::string_view sep, std::int64_t maxsplit, bool from_right)
{
    std::vector<std::string_view> out;
    if (!from_right) {
        std::size_t start = 0;
        while (maxsplit != 0) {
            auto at = s.find(sep, start);
            if (at == std::string_view::npos)
                break;
            out.push_back(s.substr(start, at - start));
            start = at + sep.size();
            --maxsplit;
        }
        // The rest is added even when empty, so there is always at least one piece, and "a," gives
        // "a" and "".
        out.push_back(s.substr(start));
        return out;
    }
    std::size_t end = s.size();
    // The size test keeps end - sep.size() from wrapping. A match must finish at or before `end`,
    // so matches never overlap: "aaa" split at "aa" from the right gives "a" and "", where from
    // the left it gives "" and "a".
    while (maxsplit != 0 && end >= sep.size()) {
        auto at = s.rfind(sep, end - sep.size());
        if (at == std::string_view::npos)
            break;
        out.push_back(s.substr(at + sep.size(), end - at - sep.size()));
        end = at;
        --maxsplit;
    }
    out.push_back(s.substr(0, end));
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<std::string> py_split(
    std::string_view s, std::optional<std::string> const& sep, std::int64_t maxsplit, bool from_right)
{
    std::vector<std::string> out;
    // A given separator keeps empty pieces. Without one, runs of white space separate words and
    // yield no empty pieces, so a blank text gives an empty result.
    if (sep) {
        for (auto part : py_split_views(s, *sep, maxsplit, from_right))
            out.emplace_back(part);
        return out;
    }
    auto cs = decode(s);
    if (!from_right) {
        std::size_t i = 0;
        while (true) {
            while (i < cs.size() && py_space(cs[i]))
                ++i;
            if (i == cs.size())
                break;
            if (maxsplit == 0) {
                std::size_t to = cs.size();
                while (to > i && py_space(cs[to - 1]))
                    --to;
                out.push_back(encode(cs, i, to));
                break;
            }
            std::size_t j = i;
            while (j < cs.size() && !py_space(cs[j]))
                ++j;
            out.push_back(encode(cs, i, j));
            --maxsplit;
            i = j;
        }
        return out;
    }
    // Here `i` is the end of the part not yet read, so the character looked at is cs[i - 1], and i
    // == 0 means nothing is left.
    std::size_t i = cs.size();
    while (true) {
        while (i > 0 && py_space(cs[i - 1]))
            --i;
        if (i == 0)
            break;
        if (maxsplit == 0) {
            std::size_t from = 0;
            while (from < i && py_space(cs[from]))
                ++from;
            out.push_back(encode(cs, from, i));
            break;
        }
        std::size_t j = i;
        while (j > 0 && !py_space(cs[j - 1]))
            --j;
        out.push_back(encode(cs, j, i));
        --maxsplit;
        i = j;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<std::string> py_splitlines(std::string_view s, bool keep_ends)
{
    auto cs = decode(s);
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < cs.size(); ++i) {
        char32_t c = cs[i];
        // Python breaks lines at more than \n and \r. The set isn't that of py_space: 0x1f is
        // white space but ends no line.
        bool brk = c == '\n' || c == '\r' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d || c == 0x1e
            || c == 0x85 || c == 0x2028 || c == 0x2029;
        if (!brk)
            continue;
        // `end` stays before the \r while `i` moves on to the \n, so the pair makes one break. For
        // "a\r\nb" the first piece is "a", or "a\r\n" with keep_ends, and the next line starts at
        // 3.
        std::size_t end = i;
        if (c == '\r' && i + 1 < cs.size() && cs[i + 1] == '\n')
            ++i;
        out.push_back(encode(cs, start, keep_ends ? i + 1 : end));
        start = i + 1;
    }
    // Text that ends in a break gets no empty last line: "a\n" gives only "a", and an empty text
    // gives nothing.
    if (start < cs.size())
        out.push_back(encode(cs, start));
    return out;
}

std::string py_replace(
    std::string_view s, std::string_view old_text, std::string_view new_text, std::int64_t count)
{
    std::string out;
    if (old_text.empty()) {
        // Python puts the new text between every two characters and at both ends.
        auto chars = characters(s);
        // There is one more gap than there are characters, hence <=. "ab" with "-" becomes
        // "-a-b-"; with a count of 2 only gaps 0 and 1 are filled, giving "-a-b".
        for (std::size_t i = 0; i <= chars.size(); ++i) {
            if (count < 0 || std::int64_t(i) < count)
                out += new_text;
            if (i < chars.size())
                out += chars[i];
        }
        return out;
    }
    // A negative count never reaches zero and means no limit. The search goes on after the
    // replaced part, so new text is never searched: "aaa" with "aa" to "b" gives "ba".
    std::size_t start = 0;
    while (count != 0) {
        auto at = s.find(old_text, start);
        if (at == std::string_view::npos)
            break;
        out.append(s.substr(start, at - start));
        out.append(new_text);
        start = at + old_text.size();
        --count;
    }
    out.append(s.substr(start));
    return out;
}

std::size_t replaced_size(
    std::string_view s, std::string_view old_text, std::string_view new_text, std::int64_t count)
{
    std::size_t hits = 0;
    // Hits are counted as py_replace finds them: one per gap for an empty `old_text`, else matches
    // that do not overlap.
    if (old_text.empty())
        hits = characters(s).size() + 1;
    else
        for (auto at = s.find(old_text); at != std::string_view::npos;
             at = s.find(old_text, at + old_text.size()))
            ++hits;
    if (count >= 0)
        hits = std::min(hits, std::size_t(count));
    return s.size() + hits * new_text.size();
}

std::string py_title(std::string_view s)
{
    std::string out;
    // A letter is lowered only right after a cased character, so anything else starts a new word:
    // "it's" becomes "It'S", as in Python.
    bool previous_cased = false;
    for (char32_t c : text::scalars(s)) {
        auto one = encode_one(c);
        out += previous_cased ? text::to_lower(one) : text::upper_first(one);
        previous_cased = is_cased(c);
    }
    return out;
}

std::string py_capitalize(std::string_view s)
{
    auto cs = decode(s);
    if (cs.empty())
        return "";
    return text::upper_first(encode_one(cs[0])) + text::to_lower(encode(cs, 1));
}

// For the two case tests, one character of the other case fails the text, and at least one cased
// character is required: "a1" is lower, "1" is not. The other tests need every character to pass
// and refuse an empty text. A name that isn't matched below is treated as the numeric test.
bool py_is(std::string_view which, std::string_view s)
{
    auto cs = decode(s);
    if (which == "islower" || which == "isupper") {
        bool any_cased = false;
        for (char32_t c : cs) {
            if (which == "islower" ? is_upper_char(c) : is_lower_char(c))
                return false;
            any_cased = any_cased || is_cased(c);
        }
        return any_cased;
    }
    if (cs.empty())
        return false;
    for (char32_t c : cs) {
        bool ok;
        if (which == "isspace")
            ok = py_space(c);
        else if (which == "isalpha")
            ok = text::is_alphabetic(c);
        else if (which == "isalnum")
            ok = text::is_alphanumeric(c);
        else
            ok = text::is_numeric(c);
        if (!ok)
            return false;
    }
    return true;
}

// str.format with "{}", "{0}" and "{name}" fields and "{{" / "}}"; format specs are refused.
Result<Value> py_format(Renderer& r, std::string_view format, Arguments& args)
{
    std::string out;
    std::size_t auto_index = 0;
    // Going byte by byte is sound because braces are ASCII and never occur inside a multi-byte
    // character.
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c == '}') {
            if (i + 1 < format.size() && format[i + 1] == '}') {
                out += '}';
                ++i;
                continue;
            }
            return fail(type_error("Single '}' encountered in format string"));
        }
        if (c != '{') {
            out += c;
            continue;
        }
        // The doubled brace has to be recognised before a closing one is sought, or "{{" would be
        // read as the start of a field.
        if (i + 1 < format.size() && format[i + 1] == '{') {
            out += '{';
            ++i;
            continue;
        }
        auto end = format.find('}', i);
        if (end == std::string_view::npos)
            return fail(type_error("Single '{' encountered in format string"));
        std::string_view field = format.substr(i + 1, end - i - 1);
        // Conversions, format specs, attributes and indexes are all refused by their first sign,
        // so "{0.name}" fails here and is not looked up as a name.
        if (field.find_first_of(":!.[") != std::string_view::npos)
            return fail(type_error("format specifications are not supported"));
        Value const* v = nullptr;
        if (field.empty()) {
            if (auto_index >= args.positional.size())
                return fail(type_error(
                    fmt::format("Replacement index {} out of range for positional args tuple", auto_index)));
            v = &args.positional[auto_index++];
        } else if (std::all_of(field.begin(), field.end(), [](char d) { return d >= '0' && d <= '9'; })) {
            // from_chars reports a number too large for size_t, so a very long index ends as an
            // error and does not wrap round to a valid one.
            std::size_t k = 0;
            auto [end_digits, ec] = std::from_chars(field.data(), field.data() + field.size(), k);
            if (ec != std::errc() || k >= args.positional.size())
                return fail(type_error(
                    fmt::format("Replacement index {} out of range for positional args tuple", k)));
            v = &args.positional[k];
        } else {
            for (auto const& [name, value] : args.named)
                if (name == field)
                    v = &value;
            if (!v)
                return fail(type_error(fmt::format("'{}'", field)));
        }
        std::string piece = to_text(*v);
        // The piece is charged before it is appended, so a refused charge stops the format before
        // `out` grows.
        QLM_TRY(r.made(piece.size()));
        out += piece;
        // Moves to the closing brace; the loop's own step then passes it.
        i = end;
    }
    return Value(std::move(out));
}

} // namespace qlm::gguf::jinja
