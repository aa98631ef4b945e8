/*
 * Checks, repairs and trims UTF-8 text through one decoder, which reads a single sequence and
 * tells how many bytes to step over. Even an invalid sequence takes at least one byte, so the
 * loops that walk the input come to an end.
 */
#include "core/config/utf8.hpp"

#include <cstdint>

namespace qlm::config::utf8 {

namespace {

struct Decoded {
    char32_t code_point; // meaningful only when valid
    size_t length;       // bytes taken; for an invalid sequence, its longest valid-looking start
    bool valid;
};

// `at` must lie inside `bytes`: the lead byte is read without a check.
Decoded decode(std::string_view bytes, size_t at)
{
    auto byte = [&](size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    std::uint8_t lead = byte(at);
    if (lead < 0x80)
        return { lead, 1, true };

    size_t need;
    // Bounds for the first continuation byte, narrowed below to refuse overlong forms (E0, F0),
    // surrogates (ED) and values above 10FFFF (F4).
    std::uint8_t low = 0x80, high = 0xBF;
    char32_t value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return { 0, 1, false };
    }

    for (size_t i = 1; i <= need; ++i) {
        if (at + i >= bytes.size())
            return { 0, i, false };
        std::uint8_t next = byte(at + i);
        // The offending byte is not taken, so it is decoded afresh: E2 82 41 gives length 2, and
        // 41 is then read as "A".
        if (next < low || next > high)
            return { 0, i, false };
        low = 0x80;
        high = 0xBF;
        // Six bits per continuation byte: E2 82 AC goes from 2 to 82 to 20AC.
        value = (value << 6) | (next & 0x3F);
    }
    return { value, need + 1, true };
}

bool is_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

} // namespace

bool is_valid(std::string_view bytes)
{
    for (size_t at = 0; at < bytes.size();) {
        auto decoded = decode(bytes, at);
        if (!decoded.valid)
            return false;
        at += decoded.length;
    }
    return true;
}

std::string to_text_lossy(std::string_view bytes)
{
    std::string text;
    // Only a first guess, since a single bad byte becomes three.
    text.reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        auto decoded = decode(bytes, at);
        if (decoded.valid)
            text.append(bytes.substr(at, decoded.length));
        else
            text.append("\xEF\xBF\xBD");
        at += decoded.length;
    }
    return text;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty()) {
        auto decoded = decode(text, 0);
        if (!decoded.valid || !is_space(decoded.code_point))
            break;
        text.remove_prefix(decoded.length);
    }
    while (!text.empty()) {
        size_t start = text.size() - 1;
        // Steps back over continuation bytes to find where the last character starts.
        while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80)
            --start;
        auto decoded = decode(text, start);
        // A sequence that ends before the text does leaves stray bytes behind it, so trimming
        // stops there.
        if (!decoded.valid || start + decoded.length != text.size() || !is_space(decoded.code_point))
            break;
        text.remove_suffix(decoded.length);
    }
    return text;
}

} // namespace qlm::config::utf8
