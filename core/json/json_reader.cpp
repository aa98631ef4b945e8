/*
 * Reads JSON text with one forward-moving cursor, m_pos, into typed targets or a Value tree, or
 * skips it. A step that fails records its error in the reader and tells its caller, and the
 * callers unwind, adding path segments and closing containers with `ok` false. Syntax errors get
 * their position at once, data errors from a later fix_position. Containers pair a begin call with
 * an end call, with next_element or next_key between them. Strings with escapes are decoded into
 * one shared scratch buffer, so a view into it lasts only until the next such string.
 */
#include "core/json/json_reader.hpp"

#include "core/base/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qlm::json {

namespace {

constexpr std::uint64_t U64_MAX = ~std::uint64_t(0);

bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool needs_attention(unsigned char c)
{
    return c == '"' || c == '\\' || c < 0x20;
}

// The first byte at or after `at` that ends a plain run of a string: a quote, a backslash or a
// control byte, and with STOP_HIGH also a byte above 0x7F.
template <bool STOP_HIGH>
[[gnu::always_inline]] inline char const* scan_run(char const* at, char const* end)
{
#if defined(__SSE2__)
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const backslash = _mm_set1_epi8('\\');
    // A block is loaded only while 16 bytes remain, so no load passes `end`; the shorter tail goes
    // through the byte loop below.
    while (end - at >= 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<__m128i const*>(at));
        // Signed, the bytes above 0x7F are negative: one comparison finds them with the control bytes.
        __m128i control = STOP_HIGH
            ? _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20))
            : _mm_cmpeq_epi8(_mm_max_epu8(bytes, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
        __m128i stops = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)), control);
        // Bit n of the mask stands for byte n of the block, so the lowest set bit is the first
        // stop: a mask of 0b101000 gives at + 3.
        if (auto stop_mask = static_cast<unsigned>(_mm_movemask_epi8(stops)))
            return at + __builtin_ctz(stop_mask);
        at += 16;
    }
#endif
    for (; at < end; ++at) {
        auto c = static_cast<unsigned char>(*at);
        if (needs_attention(c) || (STOP_HIGH && c >= 0x80))
            return at;
    }
    return end;
}

[[gnu::always_inline]] inline char const* scan_string(char const* at, char const* end)
{
    return scan_run<false>(at, end);
}

// The first byte at or after `at` that ends a plain run of a string, checking on the way that the
// bytes above 0x7F form UTF-8; at the first that do not, `bad` is set and the rest of the run is
// passed unchecked.
[[gnu::always_inline]] inline char const* scan_checked(char const* at, char const* end, bool& bad)
{
    auto const* bytes_end = reinterpret_cast<unsigned char const*>(end);
    for (;;) {
        at = scan_run<true>(at, end);
        if (at == end || static_cast<unsigned char>(*at) < 0x80)
            return at;
        do {
            std::size_t length = text::utf8_sequence(reinterpret_cast<unsigned char const*>(at), bytes_end);
            if (length == 0) {
                bad = true;
                return scan_string(at + 1, end);
            }
            at += length;
        } while (at < end && static_cast<unsigned char>(*at) >= 0x80);
    }
}

// The length of a string that ends within the 16 bytes at `at` with nothing to decode or check on
// the way (no escape, control byte or byte above 0x7F before its quote); -1 for any other.
[[gnu::always_inline]] inline int plain_short_string(char const* at, char const* end)
{
#if defined(__SSE2__)
    if (end - at >= 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<__m128i const*>(at));
        __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                         _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
            _mm_cmpeq_epi8(_mm_max_epu8(bytes, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F)));
        auto stop_mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
        auto high_mask = static_cast<unsigned>(_mm_movemask_epi8(bytes));
        if (stop_mask) {
            int index = __builtin_ctz(stop_mask);
            // Only the bytes before the quote matter: with the quote at index 3 the mask is 0b111,
            // so a high byte in the text after the string does not spoil the match.
            if (at[index] == '"' && (high_mask & ((1u << index) - 1)) == 0)
                return index;
        }
    }
#else
    // Only the vector search reads them.
    (void)at;
    (void)end;
#endif
    return -1;
}

// Encodes one code point as one to four UTF-8 bytes: 0xE9 becomes C3 A9 and 0x20AC becomes E2 82
// AC. Surrogates are not refused here; parse_unicode_escape has sorted them out before it calls.
void append_utf8(std::string& out, std::uint32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

} // namespace

Unexpected Number::unexpected() const
{
    switch (kind) {
    case Kind::U64: return Unexpected::of_unsigned(u);
    case Kind::I64: return Unexpected::of_signed(i);
    case Kind::F64: return Unexpected::of_float(f);
    }
    return Unexpected::of_float(f);
}

// Errors and their positions

bool Reader::set_syntax(Syntax code, std::size_t index) noexcept
{
    // Replaces whatever error was recorded before and marks the position as settled, so that a
    // later fix_position leaves it alone. `index` counts bytes from the start of the input. The
    // result is false so that callers can return the call itself.
    m_failed = true;
    m_positioned = true;
    m_category = category_of(code);
    m_error_index = index;
    m_message.assign(syntax_text(code));
    return false;
}

// Places the error after the bytes already taken, so the column, counted from 1, is that of the
// last one.
bool Reader::error(Syntax code) noexcept
{
    return set_syntax(code, static_cast<std::size_t>(m_pos - m_begin));
}

// Places the error on the byte at the cursor, looked at but not taken, by counting one further. In
// `[1 2]` the cursor stands at offset 3 and the column becomes 4. At the end of the input there is
// no such byte, and the index stops at the size.
bool Reader::peek_error(Syntax code) noexcept
{
    auto index = static_cast<std::size_t>(m_pos - m_begin);
    auto size = static_cast<std::size_t>(m_end - m_begin);
    return set_syntax(code, std::min(size, index + 1));
}

// The position stays open, because the place to report is known only once the enclosing code has
// moved on; fix_position settles it at the cursor of that moment.
bool Reader::fail_data(std::string message)
{
    m_failed = true;
    m_positioned = false;
    m_category = ErrorCategory::Data;
    m_message = std::move(message);
    return false;
}

bool Reader::fail_invalid_type(Unexpected const& found, std::string_view expected)
{
    return fail_data(invalid_type_message(found, expected));
}

// Settles the position of a data error once: the first call after the failure counts, and calls
// made further out while unwinding change nothing. It has no effect on syntax errors, which are
// placed from the start.
void Reader::fix_position() noexcept
{
    if (m_failed && !m_positioned) {
        m_positioned = true;
        m_error_index = static_cast<std::size_t>(m_pos - m_begin);
    }
}

// Segments are added while a failure unwinds, so the innermost comes first; take_error turns them
// round.
void Reader::path_index(std::size_t index)
{
    m_path.push_back({PathSegment::Kind::Index, index, {}});
}

// The key is copied, since the view may point into the scratch text or into a member about to be
// dropped.
void Reader::path_key(std::string_view key)
{
    m_path.push_back({PathSegment::Kind::Key, 0, std::string(key)});
}

void Reader::path_variant(std::string_view name)
{
    m_path.push_back({PathSegment::Kind::Variant, 0, std::string(name)});
}

void Reader::path_unknown()
{
    m_path.push_back({PathSegment::Kind::Unknown, 0, {}});
}

// Hands the error over and leaves the reader without a recorded failure or path. Line and column
// are worked out only here, so reading itself never has to count line breaks.
ReadError Reader::take_error()
{
    ReadError result;
    result.message = std::move(m_message);
    result.category = m_category;
    if (m_positioned) {
        std::string_view before(m_begin, m_error_index);
        auto last_break = before.rfind('\n');
        std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
        result.line = 1 + static_cast<std::size_t>(std::count(m_begin, m_begin + line_start, '\n'));
        result.column = m_error_index - line_start;
    }
    result.path.assign(m_path.rbegin(), m_path.rend());
    m_path.clear();
    m_failed = false;
    return result;
}

// Literals and numbers

bool Reader::parse_ident(char const* rest)
{
    // `rest` is the literal without its first byte, which the caller has already taken. A wrong
    // byte is taken before it is refused, so the error lands on it. What follows the literal is
    // not looked at: `nullx` passes here, and the next step meets the `x`.
    for (; *rest; ++rest) {
        if (m_pos == m_end)
            return error(Syntax::EofWhileParsingValue);
        if (*m_pos++ != *rest)
            return error(Syntax::ExpectedSomeIdent);
    }
    return true;
}

// The value of a float already checked against the grammar. A value beyond the range of a 64-bit
// float is refused; one too small for it is zero.
bool Reader::float_from_token(char const* start, bool positive, Number& out)
{
    // `start` points at the minus sign when there is one, and m_pos just past the number.
    // std::from_chars leaves `value` alone when the result is out of range, so that case has to be
    // decided below.
    double value = 0;
    auto [end, code] = std::from_chars(start, m_pos, value);
    // The scan has found where the number ends; only the conversion's code matters.
    (void)end;
    if (code == std::errc::result_out_of_range) {
        // Tell overflow from underflow by the decimal exponent of the first significant digit.
        char const* at = start + (positive ? 0 : 1);
        // The power of ten of the first significant digit, before the exponent is added: `123`
        // gives 2 and `0.001` gives -3. So `123e400` comes to 402 and is refused, while
        // `0.001e-400` comes to -403 and is read as zero.
        long magnitude = 0;
        bool seen_digit = false;
        bool in_fraction = false;
        for (; at < m_pos && *at != 'e' && *at != 'E'; ++at) {
            if (*at == '.') {
                in_fraction = true;
                continue;
            }
            if (!seen_digit && *at == '0') {
                if (in_fraction)
                    --magnitude;
                continue;
            }
            if (!seen_digit) {
                seen_digit = true;
                if (in_fraction)
                    --magnitude;
            } else if (!in_fraction) {
                ++magnitude;
            }
        }
        long exponent = 0;
        if (at < m_pos) {
            ++at;
            bool negative = *at == '-';
            if (*at == '+' || *at == '-')
                ++at;
            // The bound keeps the arithmetic within a long however many digits the exponent has.
            for (; at < m_pos && exponent < 100000; ++at)
                exponent = exponent * 10 + (*at - '0');
            if (negative)
                exponent = -exponent;
        }
        if (seen_digit && magnitude + exponent > 0)
            return error(Syntax::NumberOutOfRange);
        value = positive ? 0.0 : -0.0;
    }
    out.kind = Number::Kind::F64;
    out.f = value;
    return true;
}

// After an optional minus sign: the rest of a number. Integers without fraction or exponent stay
// integers while they fit; everything else is a float.
bool Reader::parse_any_number(bool positive, Number& out)
{
    // The caller has already taken a minus sign, so the token starts one byte back;
    // float_from_token reads it again from there, sign included.
    char const* start = positive ? m_pos : m_pos - 1;
    if (m_pos == m_end)
        return error(Syntax::EofWhileParsingValue);
    auto first = static_cast<unsigned char>(*m_pos++);
    std::uint64_t significand = 0;
    bool overflowed = false;
    if (first == '0') {
        // A leading zero must stand alone: `01` is refused at the `1`, while `0`, `0.5` and `0e1`
        // go on.
        if (m_pos < m_end && is_digit(*m_pos))
            return peek_error(Syntax::InvalidNumber);
    } else if (first >= '1' && first <= '9') {
        significand = first - '0';
        // Up to 19 digits cannot overflow; only longer numbers need the check below.
        for (char const* stop = m_pos + std::min<std::ptrdiff_t>(m_end - m_pos, 18);
             m_pos < stop && is_digit(*m_pos); ++m_pos)
            significand = significand * 10 + static_cast<std::uint64_t>(*m_pos - '0');
        // From the twentieth digit on, each step is checked before it is made.
        // 18446744073709551615 still fits; with a last digit of 6 it does not, and the number
        // becomes a float. Digits go on being taken after that without changing `significand`,
        // because the float is converted from the text.
        while (m_pos < m_end && is_digit(*m_pos)) {
            auto digit = static_cast<std::uint64_t>(*m_pos - '0');
            if (!overflowed
                && (significand > U64_MAX / 10 || (significand == U64_MAX / 10 && digit > U64_MAX % 10)))
                overflowed = true;
            if (!overflowed)
                significand = significand * 10 + digit;
            ++m_pos;
        }
    } else {
        return error(Syntax::InvalidNumber);
    }

    bool is_float = overflowed;
    // Tells whether the digits before the exponent are all zero, fraction included, since zero
    // stays zero under whatever exponent follows.
    bool zero_significand = significand == 0;
    if (m_pos < m_end && *m_pos == '.') {
        is_float = true;
        ++m_pos;
        char const* digits = m_pos;
        while (m_pos < m_end && is_digit(*m_pos)) {
            if (*m_pos != '0')
                zero_significand = false;
            ++m_pos;
        }
        if (m_pos == digits) {
            if (m_pos < m_end)
                return peek_error(Syntax::InvalidNumber);
            return peek_error(Syntax::EofWhileParsingValue);
        }
    }
    if (m_pos < m_end && (*m_pos == 'e' || *m_pos == 'E')) {
        is_float = true;
        ++m_pos;
        bool positive_exponent = true;
        if (m_pos < m_end && (*m_pos == '+' || *m_pos == '-')) {
            positive_exponent = *m_pos == '+';
            ++m_pos;
        }
        if (m_pos == m_end)
            return error(Syntax::EofWhileParsingValue);
        if (!is_digit(*m_pos++))
            return error(Syntax::InvalidNumber);
        std::int64_t exponent = m_pos[-1] - '0';
        while (m_pos < m_end && is_digit(*m_pos)) {
            exponent = exponent * 10 + (*m_pos++ - '0');
            if (exponent > 2147483647) {
                // An exponent beyond 32 bits: infinite unless the significand is zero or the
                // exponent negative, which give zero.
                if (!zero_significand && positive_exponent)
                    return error(Syntax::NumberOutOfRange);
                // The rest of the exponent still belongs to the number and has to be taken, or the
                // next step would meet stray digits.
                while (m_pos < m_end && is_digit(*m_pos))
                    ++m_pos;
                out.kind = Number::Kind::F64;
                out.f = positive ? 0.0 : -0.0;
                return true;
            }
        }
    }
    if (is_float)
        return float_from_token(start, positive, out);
    if (positive) {
        out.kind = Number::Kind::U64;
        out.u = significand;
        return true;
    }
    // Minus zero and integers below the signed range are floats.
    if (significand == 0 || significand > (std::uint64_t(1) << 63)) {
        out.kind = Number::Kind::F64;
        out.f = -static_cast<double>(significand);
        return true;
    }
    out.kind = Number::Kind::I64;
    // Subtracting in unsigned arithmetic wraps to the two's complement pattern, so 2^63 becomes
    // the lowest 64-bit value, whose positive counterpart a signed integer cannot hold.
    out.i = static_cast<std::int64_t>(0 - significand);
    return true;
}

// The sign is taken here, since parse_any_number starts at the first digit. What cannot begin a
// number goes to peek_invalid_type, which reads it far enough to name it in the error.
bool Reader::read_number(Number& out, std::string_view expected)
{
    int c = peek_ws();
    if (c < 0)
        return peek_error(Syntax::EofWhileParsingValue);
    if (c == '-') {
        ++m_pos;
        return parse_any_number(false, out);
    }
    if (is_digit(c))
        return parse_any_number(true, out);
    return peek_invalid_type(expected);
}

// Strings

bool Reader::decode_hex_escape(std::uint32_t& out)
{
    if (m_end - m_pos < 4) {
        m_pos = m_end;
        return error(Syntax::EofWhileParsingString);
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        int digit = hex_value(static_cast<unsigned char>(*m_pos++));
        if (digit < 0)
            return error(Syntax::InvalidEscape);
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    out = value;
    return true;
}

bool Reader::parse_unicode_escape()
{
    std::uint32_t first;
    if (!decode_hex_escape(first))
        return false;
    if (first >= 0xDC00 && first <= 0xDFFF)
        return error(Syntax::LoneLeadingSurrogateInHexEscape);
    if (first < 0xD800 || first > 0xDBFF) {
        append_utf8(m_scratch, first);
        return true;
    }
    // A high surrogate: a low one must follow as a second escape.
    for (char expected : {'\\', 'u'}) {
        if (m_pos == m_end)
            return error(Syntax::EofWhileParsingString);
        if (*m_pos++ != expected)
            return error(Syntax::UnexpectedEndOfHexEscape);
    }
    std::uint32_t second;
    if (!decode_hex_escape(second))
        return false;
    if (second < 0xDC00 || second > 0xDFFF)
        return error(Syntax::LoneLeadingSurrogateInHexEscape);
    // Each surrogate carries ten bits: for D83D and DE00 they are 0x3D and 0x200, which join to
    // 0xF600 and give 0x1F600 with the offset.
    append_utf8(m_scratch, (((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
    return true;
}

// Called after the backslash. The decoded character goes to the end of m_scratch, so the caller
// must first have copied the text before the escape there.
bool Reader::parse_escape()
{
    if (m_pos == m_end)
        return error(Syntax::EofWhileParsingString);
    switch (*m_pos++) {
    case '"': m_scratch += '"'; return true;
    case '\\': m_scratch += '\\'; return true;
    case '/': m_scratch += '/'; return true;
    case 'b': m_scratch += '\b'; return true;
    case 'f': m_scratch += '\f'; return true;
    case 'n': m_scratch += '\n'; return true;
    case 'r': m_scratch += '\r'; return true;
    case 't': m_scratch += '\t'; return true;
    case 'u': return parse_unicode_escape();
    default: return error(Syntax::InvalidEscape);
    }
}

// Called after the opening quote; on success the cursor is past the closing one. The view points
// into the input when the string has no escape, else into m_scratch, where the next string with an
// escape overwrites it. Callers must use or copy it before then.
bool Reader::parse_str(std::string_view& out)
{
    if (int length = plain_short_string(m_pos, m_end); length >= 0) {
        out = std::string_view(m_pos, static_cast<std::size_t>(length));
        m_pos += length + 1;
        return true;
    }
    return parse_long_str(out);
}

bool Reader::parse_long_str(std::string_view& out)
{
    // `start` marks the first byte not yet copied to m_scratch. For `a\nb` the run `a` is copied
    // at the backslash, the escape adds a newline, `start` moves to `b`, and the closing quote
    // copies that last run. A string without escapes is not copied at all.
    char const* start = m_pos;
    bool copied = false;
    bool bad = false;
    for (;;) {
        // Once bad bytes have been met the check is dropped, but the scan goes on to the closing
        // quote. Another fault before that quote, such as a missing end or a broken escape, is
        // therefore reported instead.
        m_pos = m_check_utf8 && !bad ? scan_checked(m_pos, m_end, bad) : scan_string(m_pos, m_end);
        if (m_pos == m_end)
            return error(Syntax::EofWhileParsingString);
        char c = *m_pos;
        if (c == '"') {
            if (copied) {
                m_scratch.append(start, m_pos);
                out = m_scratch;
            } else {
                out = std::string_view(start, static_cast<std::size_t>(m_pos - start));
            }
            ++m_pos;
            if (bad)
                return error(Syntax::InvalidUnicodeCodePoint);
            return true;
        }
        if (c == '\\') {
            if (!copied) {
                m_scratch.clear();
                copied = true;
            }
            m_scratch.append(start, m_pos);
            ++m_pos;
            if (!parse_escape())
                return false;
            start = m_pos;
            continue;
        }
        ++m_pos;
        return error(Syntax::ControlCharacterWhileParsingString);
    }
}

bool Reader::read_string(std::string& out, std::string_view expected)
{
    int c = peek_ws();
    if (c < 0)
        return peek_error(Syntax::EofWhileParsingValue);
    if (c != '"')
        return peek_invalid_type(expected);
    ++m_pos;
    std::string_view text;
    if (!parse_str(text))
        return false;
    out.assign(text);
    return true;
}

bool Reader::read_bool(bool& out, std::string_view expected)
{
    int c = peek_ws();
    if (c < 0)
        return peek_error(Syntax::EofWhileParsingValue);
    if (c == 't') {
        ++m_pos;
        // Written before the rest of the word is checked, so `out` may have changed even when the
        // call fails.
        out = true;
        return parse_ident("rue");
    }
    if (c == 'f') {
        ++m_pos;
        out = false;
        return parse_ident("alse");
    }
    return peek_invalid_type(expected);
}

bool Reader::read_unit(std::string_view expected)
{
    int c = peek_ws();
    if (c < 0)
        return peek_error(Syntax::EofWhileParsingValue);
    if (c == 'n') {
        ++m_pos;
        return parse_ident("ull");
    }
    return peek_invalid_type(expected);
}

// Takes in a value of the wrong kind and refuses it with the invalid-type error; a value that is
// malformed is refused with its syntax error instead.
bool Reader::peek_invalid_type(std::string_view expected)
{
    // The cursor must be at the value's first byte. Scalars are read whole, so a `5` found where a
    // boolean is expected puts the error after the digit. Arrays and objects are not entered, and
    // the error is placed where they open. At the end of the input 0 leads to the default case.
    int c = m_pos < m_end ? static_cast<unsigned char>(*m_pos) : 0;
    Unexpected found;
    std::string_view text;
    Number number;
    switch (c) {
    case 'n':
        ++m_pos;
        if (!parse_ident("ull"))
            return false;
        found = Unexpected::null();
        break;
    case 't':
        ++m_pos;
        if (!parse_ident("rue"))
            return false;
        found = Unexpected::of_bool(true);
        break;
    case 'f':
        ++m_pos;
        if (!parse_ident("alse"))
            return false;
        found = Unexpected::of_bool(false);
        break;
    case '-':
        ++m_pos;
        if (!parse_any_number(false, number))
            return false;
        found = number.unexpected();
        break;
    case '"':
        ++m_pos;
        if (!parse_str(text))
            return false;
        found = Unexpected::of_string(text);
        break;
    case '[': found = Unexpected::sequence(); break;
    case '{': found = Unexpected::map(); break;
    default:
        if (is_digit(c)) {
            if (!parse_any_number(true, number))
                return false;
            found = number.unexpected();
            break;
        }
        return peek_error(Syntax::ExpectedSomeValue);
    }
    fail_invalid_type(found, expected);
    fix_position();
    return false;
}

// Arrays, objects and records

bool Reader::begin_seq(std::string_view expected)
{
    int c = peek_ws();
    if (c < 0)
        return peek_error(Syntax::EofWhileParsingValue);
    if (c != '[')
        return peek_invalid_type(expected);
    // The count is lowered before it is tested, so a limit of N allows N - 1 open containers at
    // once. end_seq raises it again and must follow each successful begin_seq exactly once, also
    // after a failure inside the array.
    if (--m_depth_left == 0)
        return peek_error(Syntax::RecursionLimitExceeded);
    ++m_pos;
    return true;
}

// Gives 1 when an element follows, 0 at the closing bracket, which is left for end_seq, and -1
// after recording an error. `first` belongs to the caller and must start as true for each array;
// it tells whether a comma is due.
int Reader::next_element(bool& first)
{
    int c = peek_ws();
    if (c == ']')
        return 0;
    if (c == ',' && !first) {
        ++m_pos;
        c = peek_ws();
    } else if (c >= 0) {
        if (!first) {
            peek_error(Syntax::ExpectedListCommaOrEnd);
            return -1;
        }
        // `[,1]` passes here as if an element came first, and fails when that element is read.
        first = false;
    } else {
        peek_error(Syntax::EofWhileParsingList);
        return -1;
    }
    if (c == ']') {
        peek_error(Syntax::TrailingComma);
        return -1;
    }
    if (c < 0) {
        peek_error(Syntax::EofWhileParsingValue);
        return -1;
    }
    return 1;
}

// Reads the closing bracket. After a failure inside the array the reader still moves over the
// whitespace and the closing bracket that follow, so that the error's place is taken after them.
bool Reader::end_seq(bool ok)
{
    // With `ok` true this also catches a caller that stopped before the end of the array: an
    // unread element after the comma is refused as trailing characters.
    ++m_depth_left;
    int c = peek_ws();
    if (c == ']') {
        ++m_pos;
    } else if (c == ',') {
        ++m_pos;
        int after = peek_ws();
        if (ok)
            return peek_error(after == ']' ? Syntax::TrailingComma : Syntax::TrailingCharacters);
    } else if (ok) {
        return peek_error(c < 0 ? Syntax::EofWhileParsingList : Syntax::TrailingCharacters);
    }
    if (!ok) {
        // A data error still without a position gets it here; a syntax error keeps the place it
        // had.
        fix_position();
        return false;
    }
    return true;
}

bool Reader::begin_map(std::string_view expected)
{
    int c = peek_ws();
    if (c < 0)
        return peek_error(Syntax::EofWhileParsingValue);
    if (c != '{')
        return peek_invalid_type(expected);
    if (--m_depth_left == 0)
        return peek_error(Syntax::RecursionLimitExceeded);
    ++m_pos;
    return true;
}

// The counterpart of next_element for objects, with the same results. On 1 the key has been read
// but the colon has not, so parse_colon must come next. Repeated keys are not looked for here, and
// the view in `key` lasts as long as one from parse_str.
int Reader::next_key(bool& first, std::string_view& key)
{
    int c = peek_ws();
    if (c == '}')
        return 0;
    if (c == ',' && !first) {
        ++m_pos;
        c = peek_ws();
    } else if (c >= 0) {
        if (!first) {
            peek_error(Syntax::ExpectedObjectCommaOrEnd);
            return -1;
        }
        first = false;
    } else {
        peek_error(Syntax::EofWhileParsingObject);
        return -1;
    }
    if (c == '"') {
        ++m_pos;
        return parse_str(key) ? 1 : -1;
    }
    if (c == '}')
        peek_error(Syntax::TrailingComma);
    else if (c < 0)
        peek_error(Syntax::EofWhileParsingValue);
    else
        peek_error(Syntax::KeyMustBeAString);
    return -1;
}

bool Reader::parse_colon()
{
    int c = peek_ws();
    if (c == ':') {
        ++m_pos;
        return true;
    }
    return peek_error(c < 0 ? Syntax::EofWhileParsingObject : Syntax::ExpectedColon);
}

// Unlike end_seq this leaves a comma where it is, so after a failure a data error met at a comma
// is placed before it.
bool Reader::end_map(bool ok)
{
    ++m_depth_left;
    int c = peek_ws();
    if (c == '}') {
        ++m_pos;
    } else if (ok) {
        return peek_error(c < 0 ? Syntax::EofWhileParsingObject
                : c == ','      ? Syntax::TrailingComma
                                : Syntax::TrailingCharacters);
    }
    if (!ok) {
        fix_position();
        return false;
    }
    return true;
}

// Gives the opening bracket it took, so the caller knows whether the record comes as an array or
// as an object and which end call is due. On failure the false of the error calls becomes 0.
int Reader::begin_struct(std::string_view expected)
{
    int c = peek_ws();
    if (c < 0)
        return peek_error(Syntax::EofWhileParsingValue);
    if (c != '[' && c != '{')
        return peek_invalid_type(expected);
    if (--m_depth_left == 0)
        return peek_error(Syntax::RecursionLimitExceeded);
    ++m_pos;
    return c;
}

// Enumerations

bool Reader::read_variant_name(std::span<std::string_view const> names, std::size_t& index)
{
    int c = peek_ws();
    if (c < 0)
        return peek_error(Syntax::EofWhileParsingValue);
    if (c != '"')
        return peek_invalid_type("variant identifier");
    ++m_pos;
    std::string_view name;
    if (!parse_str(name))
        return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            index = i;
            return true;
        }
    }
    fail_data(unknown_variant_message(name, names));
    // Settled at once, so the error stands right after the name and not after the object around
    // it.
    fix_position();
    return false;
}

// Accepts a bare name, `"A"`, or an object with that name as its one key and null as its value,
// `{"A":null}`. Both give the same index.
bool Reader::read_enum(std::span<std::string_view const> names, std::size_t& index)
{
    int c = peek_ws();
    if (c == '"')
        return read_variant_name(names, index);
    if (c < 0)
        return peek_error(Syntax::EofWhileParsingValue);
    if (c != '{')
        return peek_error(Syntax::ExpectedSomeValue);
    if (--m_depth_left == 0)
        return peek_error(Syntax::RecursionLimitExceeded);
    ++m_pos;
    if (!read_variant_name(names, index) || !parse_colon())
        return false;
    if (!read_unit()) {
        path_variant(names[index]);
        return false;
    }
    ++m_depth_left;
    c = peek_ws();
    if (c == '}') {
        ++m_pos;
        return true;
    }
    return error(c < 0 ? Syntax::EofWhileParsingObject : Syntax::ExpectedSomeValue);
}

// Whole values

bool Reader::parse_value(Value& out)
{
    return parse_any(out);
}

// Builds the value at the cursor, coming back to itself through parse_array and parse_object for
// nested ones; m_depth_left bounds that recursion. When it fails, `out` may already have been
// changed.
bool Reader::parse_any(Value& out)
{
    int c = peek_ws();
    // Strings first: they are most of what documents hold.
    if (c == '"') {
        ++m_pos;
        std::string_view text;
        if (!parse_str(text))
            return false;
        out = Value(text);
        return true;
    }
    switch (c) {
    case -1: return peek_error(Syntax::EofWhileParsingValue);
    case 'n':
        ++m_pos;
        out = Value();
        return parse_ident("ull");
    case 't':
        ++m_pos;
        out = Value(true);
        return parse_ident("rue");
    case 'f':
        ++m_pos;
        out = Value(false);
        return parse_ident("alse");
    case '[': return parse_array(out);
    case '{': return parse_object(out);
    default: break;
    }
    Number number;
    if (c == '-') {
        ++m_pos;
        if (!parse_any_number(false, number))
            return false;
    } else if (is_digit(c)) {
        if (!parse_any_number(true, number))
            return false;
    } else {
        return peek_error(Syntax::ExpectedSomeValue);
    }
    // So `5` arrives as unsigned, `-5` as signed, and `5.0` and `-0` as floats.
    switch (number.kind) {
    case Number::Kind::U64: out = Value(number.u); break;
    case Number::Kind::I64: out = Value(number.i); break;
    case Number::Kind::F64: out = Value(number.f); break;
    }
    return true;
}

bool Reader::parse_array(Value& out)
{
    if (--m_depth_left == 0)
        return peek_error(Syntax::RecursionLimitExceeded);
    ++m_pos;
    // Elements gather on one stack shared by all nested arrays; those from `base` on belong to
    // this one. In `[1,[2,3],4]` the inner array has base 1 and takes its 2 and 3 off again before
    // it returns, so the outer one ends with three elements in a row.
    std::size_t base = m_values.size();
    bool first = true;
    bool ok = true;
    for (std::size_t index = 0;; ++index) {
        int next = next_element(first);
        if (next == 0)
            break;
        if (next < 0) {
            ok = false;
            break;
        }
        Value element;
        if (!parse_any(element)) {
            path_index(index);
            ok = false;
            break;
        }
        m_values.push_back(std::move(element));
    }
    if (ok)
        out = Value(Array::adopt(m_values.data() + base, m_values.data() + m_values.size()));
    m_values.resize(base);
    return end_seq(ok);
}

bool Reader::parse_object(Value& out)
{
    if (--m_depth_left == 0)
        return peek_error(Syntax::RecursionLimitExceeded);
    ++m_pos;
    // Works like `base` in parse_array, except that a member is pushed before its value is read,
    // so a nested object has its base right above that member.
    std::size_t base = m_members.size();
    bool first = true;
    bool ok = true;
    for (;;) {
        std::string_view key_text;
        int next = next_key(first, key_text);
        if (next == 0)
            break;
        if (next < 0) {
            path_unknown();
            ok = false;
            break;
        }
        // The key is taken before the value is read, which may reuse the scratch text it points into.
        std::size_t index = m_members.size();
        m_members.emplace_back(key_text);
        if (!parse_colon()) {
            ok = false;
            break;
        }
        Value value;
        if (!parse_any(value)) {
            path_key(m_members[index].key.view());
            ok = false;
            break;
        }
        // The member is looked up by index again, since a nested object may have made m_members
        // grow and move its storage.
        m_members[index].value = std::move(value);
    }
    // The members go on in document order, repeated keys included.
    if (ok)
        out = Value(Object::adopt(m_members.data() + base, m_members.data() + m_members.size()));
    m_members.resize(base);
    return end_map(ok);
}

// Only whitespace may follow the root value; without this call `1 2` would pass as 1.
bool Reader::end_document()
{
    if (peek_ws() >= 0)
        return peek_error(Syntax::TrailingCharacters);
    return true;
}

// Skipping

bool Reader::ignore_escape()
{
    if (m_pos == m_end)
        return error(Syntax::EofWhileParsingString);
    switch (*m_pos++) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return true;
    case 'u': {
        std::uint32_t ignored;
        return decode_hex_escape(ignored);
    }
    default: return error(Syntax::InvalidEscape);
    }
}

// Checks escapes and control bytes as parse_long_str does but writes nothing, so m_scratch and the
// views into it stay intact.
bool Reader::ignore_str()
{
    for (;;) {
        m_pos = scan_string(m_pos, m_end);
        if (m_pos == m_end)
            return error(Syntax::EofWhileParsingString);
        char c = *m_pos;
        if (c == '"') {
            ++m_pos;
            return true;
        }
        if (c == '\\') {
            ++m_pos;
            if (!ignore_escape())
                return false;
            continue;
        }
        return error(Syntax::ControlCharacterWhileParsingString);
    }
}

bool Reader::ignore_exponent()
{
    ++m_pos;
    if (m_pos < m_end && (*m_pos == '+' || *m_pos == '-'))
        ++m_pos;
    int c = m_pos < m_end ? *m_pos++ : 0;
    if (!is_digit(c))
        return error(Syntax::InvalidNumber);
    while (m_pos < m_end && is_digit(*m_pos))
        ++m_pos;
    return true;
}

bool Reader::ignore_decimal()
{
    ++m_pos;
    char const* digits = m_pos;
    while (m_pos < m_end && is_digit(*m_pos))
        ++m_pos;
    if (m_pos == digits)
        return peek_error(Syntax::InvalidNumber);
    if (m_pos < m_end && (*m_pos == 'e' || *m_pos == 'E'))
        return ignore_exponent();
    return true;
}

// Checks the grammar of a number from its first digit on; a minus sign has been taken by the
// caller. No value is computed, so no range applies: `1e999` is skipped although read_number
// refuses it.
bool Reader::ignore_integer()
{
    int c = m_pos < m_end ? *m_pos++ : 0;
    if (c == '0') {
        if (m_pos < m_end && is_digit(*m_pos))
            return peek_error(Syntax::InvalidNumber);
    } else if (c >= '1' && c <= '9') {
        while (m_pos < m_end && is_digit(*m_pos))
            ++m_pos;
    } else {
        return error(Syntax::InvalidNumber);
    }
    if (m_pos < m_end && *m_pos == '.')
        return ignore_decimal();
    if (m_pos < m_end && (*m_pos == 'e' || *m_pos == 'E'))
        return ignore_exponent();
    return true;
}

// Reads over one value with a stack of open brackets in place of recursion, so that nesting of any
// depth is checked in bounded stack space.
bool Reader::skip_value()
{
    std::string open; // '[' or '{' for each enclosing container, innermost last
    // Each turn takes one scalar or one opening bracket, and the inner loop then settles what may
    // follow. In `{"a":[1]}` the turns take `{`, `[` and `1`, and after the `1` both brackets are
    // closed in one go. m_depth_left plays no part.
    for (;;) {
        int c = peek_ws();
        bool opened = false;
        switch (c) {
        case -1: return peek_error(Syntax::EofWhileParsingValue);
        case 'n':
            ++m_pos;
            if (!parse_ident("ull"))
                return false;
            break;
        case 't':
            ++m_pos;
            if (!parse_ident("rue"))
                return false;
            break;
        case 'f':
            ++m_pos;
            if (!parse_ident("alse"))
                return false;
            break;
        case '-':
            ++m_pos;
            if (!ignore_integer())
                return false;
            break;
        case '"':
            ++m_pos;
            if (!ignore_str())
                return false;
            break;
        case '[':
        case '{':
            open += static_cast<char>(c);
            ++m_pos;
            opened = true;
            break;
        default:
            if (is_digit(c)) {
                if (!ignore_integer())
                    return false;
                break;
            }
            return peek_error(Syntax::ExpectedSomeValue);
        }

        // A scalar at the root is done here; past this line `open` is not empty, which the calls
        // of open.back() below depend on.
        if (!opened && open.empty())
            return true;
        // After a value (or right after an opening bracket): a comma goes on with the next value,
        // closing brackets end containers.
        bool accept_comma = !opened;
        for (;;) {
            char frame = open.back();
            c = peek_ws();
            if (c == ',' && accept_comma) {
                ++m_pos;
                break;
            }
            // A closing bracket must match the innermost open one. It completes a value of the
            // container around it, so a comma is accepted next.
            if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
                ++m_pos;
                open.pop_back();
                if (open.empty())
                    return true;
                accept_comma = true;
                continue;
            }
            if (c < 0)
                return peek_error(frame == '[' ? Syntax::EofWhileParsingList : Syntax::EofWhileParsingObject);
            if (accept_comma)
                return peek_error(
                    frame == '[' ? Syntax::ExpectedListCommaOrEnd : Syntax::ExpectedObjectCommaOrEnd);
            // Right after an opening bracket other bytes are left to the next step: the key check
            // for an object, the value switch for an array.
            break;
        }
        // Each value in an object needs its key and colon first, after a comma as well as after
        // the opening brace. So `{"a":1,}` fails here, as `}` is no key.
        if (open.back() == '{') {
            c = peek_ws();
            if (c != '"')
                return peek_error(c < 0 ? Syntax::EofWhileParsingObject : Syntax::KeyMustBeAString);
            ++m_pos;
            if (!ignore_str())
                return false;
            c = peek_ws();
            if (c != ':')
                return peek_error(c < 0 ? Syntax::EofWhileParsingObject : Syntax::ExpectedColon);
            ++m_pos;
        }
    }
}

namespace {

// A stack larger than this goes back to the heap instead of staying with the thread.
constexpr std::size_t KEPT_STACK_ITEMS = 1024;
constexpr std::size_t KEPT_SCRATCH_BYTES = 16 * 1024;

// What a reader works in, kept with the thread between reads: the stacks of values and members and
// the scratch text escapes are decoded into.
struct KeptStacks {
    std::vector<Value> values;
    std::vector<Member> members;
    std::string scratch;
};

// One set for each thread, made on the first call there, so no lock is needed.
KeptStacks& kept_stacks() noexcept
{
    thread_local KeptStacks kept;
    return kept;
}

} // namespace

void Reader::take_stacks() noexcept
{
    auto& kept = kept_stacks();
    // A reader inside another's read on this thread finds the stacks taken and starts empty.
    m_values.swap(kept.values);
    m_members.swap(kept.members);
    m_scratch.swap(kept.scratch);
}

void Reader::return_stacks() noexcept
{
    auto& kept = kept_stacks();
    // Emptied before they are handed back, so that no values outlive the read. The scratch text is
    // not cleared here, as parse_long_str clears it before its first append.
    m_values.clear();
    m_members.clear();
    // The larger buffer wins: when one reader ran inside another's read, both come back here, and
    // the smaller buffer does not displace the larger.
    if (m_values.capacity() <= KEPT_STACK_ITEMS && m_values.capacity() > kept.values.capacity())
        m_values.swap(kept.values);
    if (m_members.capacity() <= KEPT_STACK_ITEMS && m_members.capacity() > kept.members.capacity())
        m_members.swap(kept.members);
    if (m_scratch.capacity() <= KEPT_SCRATCH_BYTES && m_scratch.capacity() > kept.scratch.capacity())
        m_scratch.swap(kept.scratch);
}

// `error` is written only on failure. `out` may hold the root value even then, when just the text
// after it was refused: `1 2` sets it and returns false.
bool parse_document(std::string_view input, Utf8 utf8, Value& out, ReadError& error)
{
    Reader reader(input, utf8);
    if (reader.parse_value(out) && reader.end_document())
        return true;
    error = reader.take_error();
    return false;
}

} // namespace qlm::json
