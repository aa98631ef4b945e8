/*
 * Turns a float into JSON number text by taking the shortest scientific form from std::to_chars
 * and laying its digits out again in plain or exponent notation. Both writers go through one
 * layout function and differ in the range of exponents that stays plain.
 */
#include "core/json/json_number.hpp"

#include <charconv>
#include <cstring>

namespace qlm::json {

// Lays out the shortest digits that std::to_chars finds in scientific form.
static char* layout(char* out, char const* text, char const* text_end, int low, int high)
{
    if (*text == '-') {
        *out++ = '-';
        ++text;
    }
    char digits[24];
    int count = 0;
    char const* at = text;
    for (; at < text_end && *at != 'e'; ++at)
        if (*at != '.')
            digits[count++] = *at;
    int exponent = 0;
    // std::from_chars takes no plus sign, so a leading `+` of the exponent is stepped over; a
    // minus is read as part of the number.
    std::from_chars(at + 1 + (at[1] == '+'), text_end, exponent);

    if (exponent < low || exponent > high) {
        *out++ = digits[0];
        if (count > 1) {
            *out++ = '.';
            std::memcpy(out, digits + 1, static_cast<std::size_t>(count - 1));
            out += count - 1;
        }
        *out++ = 'e';
        *out++ = exponent < 0 ? '-' : '+';
        return std::to_chars(out, out + 8, exponent < 0 ? -exponent : exponent).ptr;
    }
    if (exponent < 0) {
        *out++ = '0';
        *out++ = '.';
        for (int i = -1; i > exponent; --i)
            *out++ = '0';
        std::memcpy(out, digits, static_cast<std::size_t>(count));
        return out + count;
    }
    // The whole part takes exponent + 1 digits, padded with zeros: `1.5e+03` has the digits 15 and
    // gives `1500`, then `.0`.
    int whole = exponent + 1;
    for (int i = 0; i < whole; ++i)
        *out++ = i < count ? digits[i] : '0';
    *out++ = '.';
    if (count > whole) {
        std::memcpy(out, digits + whole, static_cast<std::size_t>(count - whole));
        out += count - whole;
    } else {
        *out++ = '0';
    }
    return out;
}

char* write_f64(char* out, double value)
{
    char text[FLOAT_TEXT_CAPACITY];
    auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
    return layout(out, text, end, -5, 15);
}

char* write_f32(char* out, float value)
{
    char text[FLOAT_TEXT_CAPACITY];
    auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
    return layout(out, text, end, -6, 12);
}

} // namespace qlm::json
