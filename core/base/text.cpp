/*
 * Reads, cuts, classifies and changes the case of UTF-8 text that may hold ill-formed bytes.
 * decode_at decides how bytes group into characters, and the iterator, counting, slicing and
 * trimming advance by the length it gives, so they agree on the boundaries even in broken text.
 * Character classes come from plain range tests or from ICU's properties. Case mapping takes a
 * short path for ASCII, and otherwise goes through one shared ICU case map after the text has been
 * made valid.
 */
#include "core/base/text.hpp"

#include "core/base/utf8.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qlm::text {

namespace {

bool in_range(unsigned char byte, unsigned char low, unsigned char high)
{
    return byte >= low && byte <= high;
}

} // namespace

// The offset must lie inside the text, since the lead byte is read without a check. The length is
// at least 1 even for ill-formed bytes, which is what lets the callers' loops end.
Decoded decode_at(std::string_view text, std::size_t offset)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[offset + i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return {lead, 1, true};

    // The well-formed sequences: the lead byte fixes the length and the range of the second byte.
    std::size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xbf;
    char32_t scalar = 0;
    if (in_range(lead, 0xc2, 0xdf)) {
        length = 2;
        scalar = lead & 0x1f;
    } else if (in_range(lead, 0xe0, 0xef)) {
        length = 3;
        scalar = lead & 0x0f;
        if (lead == 0xe0)
            second_low = 0xa0;
        else if (lead == 0xed)
            second_high = 0x9f; // no surrogates
    } else if (in_range(lead, 0xf0, 0xf4)) {
        length = 4;
        scalar = lead & 0x07;
        if (lead == 0xf0)
            second_low = 0x90;
        else if (lead == 0xf4)
            second_high = 0x8f; // nothing above U+10FFFF
    } else {
        // Continuation bytes without a lead, 0xc0, 0xc1 and everything from 0xf5 up cannot start a
        // sequence, so one byte is skipped.
        return {REPLACEMENT_CHARACTER, 1, false};
    }

    std::size_t available = text.size() - offset;
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char low = i == 1 ? second_low : 0x80;
        unsigned char high = i == 1 ? second_high : 0xbf;
        // The length test comes first, so byte(i) stays inside the text. When f0 9f 98 ends the
        // text, i = 3 fails it and the three bytes count as one replacement of length 3.
        if (i >= available || !in_range(byte(i), low, high))
            return {REPLACEMENT_CHARACTER, i, false};
        // Each continuation byte adds six bits: c3 a9 starts with 3, and (3 << 6) | 0x29 gives
        // U+00E9.
        scalar = (scalar << 6) | (byte(i) & 0x3f);
    }
    return {scalar, length, true};
}

std::string to_valid_utf8(std::string_view bytes)
{
    std::string out;
    // A first guess and no upper bound: a single bad byte grows into a replacement character of
    // three bytes.
    out.reserve(bytes.size());
    for (std::size_t offset = 0; offset < bytes.size();) {
        Decoded decoded = decode_at(bytes, offset);
        // The flag decides and not the scalar, because a replacement character may also stand
        // well-formed in the input.
        if (decoded.valid)
            out.append(bytes.substr(offset, decoded.length));
        else
            append_utf8(out, REPLACEMENT_CHARACTER);
        offset += decoded.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t scalar)
{
    // Surrogates and values above U+10FFFF have no UTF-8 form, so the output stays valid whatever
    // scalar comes in.
    if (scalar > 0x10ffff || (scalar >= 0xd800 && scalar <= 0xdfff))
        scalar = REPLACEMENT_CHARACTER;
    if (scalar < 0x80) {
        out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        out += static_cast<char>(0xc0 | (scalar >> 6));
        out += static_cast<char>(0x80 | (scalar & 0x3f));
    } else if (scalar < 0x10000) {
        // U+20AC, for example, is written as e2 82 ac.
        out += static_cast<char>(0xe0 | (scalar >> 12));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (scalar & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (scalar >> 18));
        out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (scalar & 0x3f));
    }
}

Scalars::Iterator::Iterator(std::string_view text, std::size_t offset)
    : m_text(text)
    , m_offset(offset)
{
    // At the end of the text nothing is decoded, because decode_at needs at least one byte.
    if (m_offset < m_text.size())
        m_current = decode_at(m_text, m_offset);
}

Scalars::Iterator& Scalars::Iterator::operator++()
{
    m_offset += m_current.length;
    if (m_offset < m_text.size())
        m_current = decode_at(m_text, m_offset);
    return *this;
}

Scalars::Iterator Scalars::Iterator::operator++(int)
{
    Iterator before = *this;
    ++*this;
    return before;
}

std::size_t char_count(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text.size(); ++count)
        offset += decode_at(text, offset).length;
    return count;
}

std::string_view first_chars(std::string_view text, std::size_t count)
{
    std::size_t offset = 0;
    // A count beyond the end gives the whole text. The result is a view into the caller's bytes,
    // not a copy.
    for (std::size_t taken = 0; taken < count && offset < text.size(); ++taken)
        offset += decode_at(text, offset).length;
    return text.substr(0, offset);
}

std::string_view last_chars(std::string_view text, std::size_t count)
{
    std::size_t total = char_count(text);
    if (count >= total)
        return text;
    // Walk forward so ill-formed bytes group exactly as they do in counting.
    std::size_t offset = 0;
    // With five characters and a count of 2, three are skipped.
    for (std::size_t skipped = 0; skipped < total - count; ++skipped)
        offset += decode_at(text, offset).length;
    return text.substr(offset);
}

bool is_white_space(char32_t c)
{
    // ASCII's own answer, without reading in ICU's property tables: most texts are ASCII.
    if (c < 0x80)
        return c == ' ' || (c >= '\t' && c <= '\r');
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphabetic(char32_t c)
{
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_lowercase(char32_t c)
{
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool is_control(char32_t c)
{
    // Unicode keeps the set of Cc characters fixed, so the ranges need no look-up in ICU.
    return c < 0x20 || (c >= 0x7f && c < 0xa0);
}

bool has_control_character(std::string_view text)
{
    // Tests scalars and not bytes, since 0x80 to 0x9f also occur as continuation bytes: U+00C0 is
    // c3 80 and no control character.
    return std::ranges::any_of(scalars(text), is_control);
}

bool is_numeric(char32_t c)
{
    // These categories go beyond digits: the fraction U+00BD and the Roman numeral U+2163 are
    // numeric too.
    auto category = u_charType(static_cast<UChar32>(c));
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

namespace {

using CaseFunction = int32_t (*)(UCaseMap const*, char*, int32_t, char const*, int32_t, UErrorCode*);

// The map is opened at the first call and then shared; C++ runs the initialiser of a local static
// once, even when threads arrive together.
UCaseMap const* root_case_map()
{
    // The root locale: no Turkish dotless i or other language rules.
    static UCaseMap* const map = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCaseMap* opened = ucasemap_open("", 0, &status);
        if (U_FAILURE(status)) {
            std::fprintf(stderr, "fatal: ICU case map: %s\n", u_errorName(status));
            std::abort();
        }
        return opened;
    }();
    return map;
}

bool is_ascii(std::string_view text)
{
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// An ASCII text maps as ICU's root locale maps it, letter by letter, without ICU's case data.
std::string map_ascii_case(std::string_view text, char from, char to)
{
    std::string out(text);
    for (char& c : out) {
        // The 26 letters lie in a row in ASCII, so from + 25 is the last one, and a shift by to -
        // from changes the case.
        if (c >= from && c <= static_cast<char>(from + 25))
            c = static_cast<char>(c - from + to);
    }
    return out;
}

std::string map_case(std::string_view text, CaseFunction function)
{
    if (text.empty())
        return {};
    // ICU copies ill-formed bytes through; make the input valid first so the output is valid too.
    std::string valid;
    if (!is_valid_utf8(text)) {
        // From here text views valid, which therefore has to live as long as the ICU calls below.
        valid = to_valid_utf8(text);
        text = valid;
    }
    // Mapping can lengthen a text, so there is room for half as much again and four bytes. Two
    // U+0390 take 4 bytes and get 10, but need 12 in upper case; ICU then reports that length and
    // the second attempt fits.
    std::string out(text.size() + text.size() / 2 + 4, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = function(root_case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(),
            static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(length));
            continue;
        }
        // A result that fills the buffer exactly only brings a warning about the missing
        // terminator, which U_FAILURE does not count as a failure.
        if (U_FAILURE(status)) {
            // Only allocation failures remain here: treat them like running out of memory.
            std::fprintf(stderr, "fatal: ICU case mapping: %s\n", u_errorName(status));
            std::abort();
        }
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    std::fputs("fatal: ICU case mapping did not settle on a length\n", stderr);
    std::abort();
}

} // namespace

std::string to_lower(std::string_view text)
{
    if (is_ascii(text))
        return map_ascii_case(text, 'A', 'a');
    return map_case(text, ucasemap_utf8ToLower);
}

std::string to_upper(std::string_view text)
{
    if (is_ascii(text))
        return map_ascii_case(text, 'a', 'A');
    return map_case(text, ucasemap_utf8ToUpper);
}

std::string upper_first(std::string_view text)
{
    if (text.empty())
        return {};
    // Only the first character is mapped, and it may become longer: U+00DF turns into "SS". The
    // bytes after it are copied as they are, ill-formed ones included.
    std::size_t length = decode_at(text, 0).length;
    std::string out = to_upper(text.substr(0, length));
    out.append(text.substr(length));
    return out;
}

std::string_view trim(std::string_view text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        Decoded decoded = decode_at(text, start);
        if (!is_white_space(decoded.scalar))
            break;
        start += decoded.length;
    }
    // Scan forward so that the end is always a character boundary, even after ill-formed bytes.
    std::size_t end = start;
    for (std::size_t offset = start; offset < text.size();) {
        Decoded decoded = decode_at(text, offset);
        offset += decoded.length;
        // The end moves only past characters that are not blank: for "  a b " start is 2, end
        // becomes 3 and then 5, and "a b" is left. A text of blanks alone never enters this loop
        // and gives an empty view.
        if (!is_white_space(decoded.scalar))
            end = offset;
    }
    return text.substr(start, end - start);
}

} // namespace qlm::text
