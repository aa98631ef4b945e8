#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The well-formedness of one UTF-8 sequence by table, for the loops that check text byte by byte
// (text::is_valid_utf8, the JSON reader's strings).
namespace qlm::text {

// The bounds of the byte after each byte from C0 on that leads a sequence: E0 would be overlong
// below A0, ED a surrogate above 9F, F0 overlong below 90, F4 above U+10FFFF past 8F; C0, C1 and F5
// on never lead (their bounds take nothing).
struct SecondByte {
    std::uint16_t low; // above any byte where nothing is taken
    std::uint8_t span;
};
constexpr auto SECOND_BYTES = [] {
    std::array<SecondByte, 64> bounds {};
    for (unsigned lead = 0xC0; lead <= 0xFF; ++lead) {
        unsigned low = 0x80, high = 0xBF;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
        else if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
        bounds[lead - 0xC0] = lead < 0xC2 || lead > 0xF4
            ? SecondByte {0x100, 0}
            : SecondByte {static_cast<std::uint16_t>(low), static_cast<std::uint8_t>(high - low)};
    }
    return bounds;
}();

// The length of the UTF-8 sequence that starts at `at` with a byte above 0x7F, when it is whole
// before `end` and well-formed: its shortest form, no surrogate, nothing above U+10FFFF. 0 when not.
// Text mixes sequences of every length, so the length is counted rather than branched on.
[[gnu::always_inline]] inline std::size_t utf8_sequence(unsigned char const* at, unsigned char const* end)
{
    unsigned const c = at[0];
    // The lead's high ones: 2, 3 or 4 for a lead, 1 for a continuation byte.
    auto const length = static_cast<unsigned>(__builtin_clz(~(c << 24)));
    if (length < 2 || length > 4 || end - at < static_cast<std::ptrdiff_t>(length))
        return 0;
    SecondByte const second = SECOND_BYTES[c - 0xC0];
    bool ok = static_cast<unsigned>(at[1] - second.low) <= second.span;
    // The bytes after the second: continuation bytes, as many as the length asks.
    unsigned const third = length >= 3 ? at[2] : 0x80;
    unsigned const fourth = length == 4 ? at[3] : 0x80;
    ok = ok && ((third & 0xC0) | ((fourth & 0xC0) << 8)) == (0x80 | (0x80 << 8));
    return ok ? length : 0;
}

// Whether each width of the whole-text check that this processor has (words, SSSE3, AVX2) gives
// the same answer for `bytes`. text::is_valid_utf8 runs only the widest, so the tests try the others
// through this.
bool every_width_agrees(std::string_view bytes) noexcept;

} // namespace qlm::text
