#include "core/base/text.hpp"

#include "core/base/utf8.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstdint>
#include <cstring>

// The check of whole texts. Most text the node reads (JSON from services and peers, records,
// files) is checked before it is read, so the check runs at the speed of the machine's vector
// unit: sixteen or thirty-two bytes a step classified by three table lookups (the byte before
// each byte by its two halves, the byte itself by its high half), whose flags agree only for
// well-formed text; two more steps see that a third or fourth byte follows its lead. The
// processor's widest set is chosen once, at the first call.
namespace qlm::text {

namespace {

// Scalar: ASCII passed in words, each other sequence by the table.
bool valid_utf8_scalar(unsigned char const* at, unsigned char const* end) noexcept
{
    while (at < end) {
        while (end - at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, at, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0)
                break;
            at += 8;
        }
        while (at < end && *at < 0x80)
            ++at;
        while (at < end && *at >= 0x80) {
            std::size_t const length = utf8_sequence(at, end);
            if (length == 0)
                return false;
            at += length;
        }
    }
    return true;
}

#if defined(__x86_64__)

// What may be wrong with a byte given the byte before it; a pair is well-formed when no flag is
// set in all three lookups (and TWO_CONTS is set exactly where a third or fourth byte stands).
constexpr std::uint8_t TOO_SHORT = 1 << 0; // a lead, then no continuation
constexpr std::uint8_t TOO_LONG = 1 << 1; // ASCII, then a continuation
constexpr std::uint8_t OVERLONG_3 = 1 << 2; // E0 80..9F
constexpr std::uint8_t TOO_LARGE = 1 << 3; // F4 90..BF, F5..FF
constexpr std::uint8_t SURROGATE = 1 << 4; // ED A0..BF
constexpr std::uint8_t OVERLONG_2 = 1 << 5; // C0, C1
constexpr std::uint8_t TOO_LARGE_1000 = 1 << 6; // F5..FF 80..8F
constexpr std::uint8_t OVERLONG_4 = 1 << 6; // F0 80..8F
constexpr std::uint8_t TWO_CONTS = 1 << 7; // a continuation after a continuation
constexpr std::uint8_t CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS;

// By the high half of the byte before.
constexpr std::uint8_t BEFORE_HIGH[16] = {
    TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, // ASCII
    TWO_CONTS, TWO_CONTS, TWO_CONTS, TWO_CONTS, // a continuation
    TOO_SHORT | OVERLONG_2, // C_
    TOO_SHORT, // D_
    TOO_SHORT | OVERLONG_3 | SURROGATE, // E_
    TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4, // F_
};
// By the low half of the byte before.
constexpr std::uint8_t BEFORE_LOW[16] = {
    CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4, // _0
    CARRY | OVERLONG_2, // _1
    CARRY,
    CARRY,
    CARRY | TOO_LARGE, // _4
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000 | SURROGATE, // _D
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
};
// By the high half of the byte itself.
constexpr std::uint8_t SELF_HIGH[16] = {
    TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, // ASCII
    TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4, // 8_
    TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE, // 9_
    TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE, // A_
    TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE, // B_
    TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, // a lead
};
// A block's last three bytes above these begin a sequence the block does not finish.
template <std::size_t N>
struct Unfinished {
    std::uint8_t bytes[N];
};
template <std::size_t N>
constexpr Unfinished<N> unfinished_bounds()
{
    Unfinished<N> bounds {};
    for (std::size_t i = 0; i < N; ++i)
        bounds.bytes[i] = 0xFF;
    bounds.bytes[N - 3] = 0xF0 - 1;
    bounds.bytes[N - 2] = 0xE0 - 1;
    bounds.bytes[N - 1] = 0xC0 - 1;
    return bounds;
}

// The widths: each namespace gives the block algorithm (utf8_blocks.inc) its vector type, width and
// primitives, compiled for that instruction set alone, so that a processor without it never runs
// an instruction of it.
#pragma GCC push_options
#pragma GCC target("ssse3")
namespace ssse3 {

using Vector = __m128i;
constexpr std::size_t WIDTH = 16;
inline Vector load(void const* at) { return _mm_loadu_si128(static_cast<__m128i const*>(at)); }
inline Vector splat(std::uint8_t byte) { return _mm_set1_epi8(static_cast<char>(byte)); }
inline Vector table(std::uint8_t const (&entries)[16]) { return load(entries); }
inline Vector lookup(Vector table, Vector halves) { return _mm_shuffle_epi8(table, halves); }
inline Vector either(Vector a, Vector b) { return _mm_or_si128(a, b); }
inline Vector both(Vector a, Vector b) { return _mm_and_si128(a, b); }
inline Vector differ(Vector a, Vector b) { return _mm_xor_si128(a, b); }
inline Vector less_floor(Vector a, Vector b) { return _mm_subs_epu8(a, b); }
inline Vector high_halves(Vector a) { return _mm_and_si128(_mm_srli_epi16(a, 4), splat(0x0F)); }
inline Vector zero() { return _mm_setzero_si128(); }
inline bool any_high_bit(Vector a) { return _mm_movemask_epi8(a) != 0; }
inline bool is_zero(Vector a) { return _mm_movemask_epi8(_mm_cmpeq_epi8(a, zero())) == 0xFFFF; }
// The bytes N places before each byte of `input`, from `previous` where they fall before it.
template <int N>
inline Vector before(Vector input, Vector previous) { return _mm_alignr_epi8(input, previous, 16 - N); }

#include "core/base/utf8_blocks.inc"

} // namespace ssse3
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {

using Vector = __m256i;
constexpr std::size_t WIDTH = 32;
inline Vector load(void const* at) { return _mm256_loadu_si256(static_cast<__m256i const*>(at)); }
inline Vector splat(std::uint8_t byte) { return _mm256_set1_epi8(static_cast<char>(byte)); }
inline Vector table(std::uint8_t const (&entries)[16])
{
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<__m128i const*>(entries)));
}
inline Vector lookup(Vector table, Vector halves) { return _mm256_shuffle_epi8(table, halves); }
inline Vector either(Vector a, Vector b) { return _mm256_or_si256(a, b); }
inline Vector both(Vector a, Vector b) { return _mm256_and_si256(a, b); }
inline Vector differ(Vector a, Vector b) { return _mm256_xor_si256(a, b); }
inline Vector less_floor(Vector a, Vector b) { return _mm256_subs_epu8(a, b); }
inline Vector high_halves(Vector a) { return _mm256_and_si256(_mm256_srli_epi16(a, 4), splat(0x0F)); }
inline Vector zero() { return _mm256_setzero_si256(); }
inline bool any_high_bit(Vector a) { return _mm256_movemask_epi8(a) != 0; }
inline bool is_zero(Vector a) { return _mm256_testz_si256(a, a) != 0; }
// The two 16-byte lanes shift apart: the bytes before the upper lane's first ones are the lower
// lane's last, and before the lower lane's first the previous block's last.
template <int N>
inline Vector before(Vector input, Vector previous)
{
    return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - N);
}

#include "core/base/utf8_blocks.inc"

} // namespace avx2
#pragma GCC pop_options

using Check = bool (*)(unsigned char const*, unsigned char const*) noexcept;

Check widest_check()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return avx2::valid;
    if (__builtin_cpu_supports("ssse3"))
        return ssse3::valid;
    return valid_utf8_scalar;
}

#endif

} // namespace

bool is_valid_utf8(std::string_view bytes) noexcept
{
    auto const* at = reinterpret_cast<unsigned char const*>(bytes.data());
    auto const* end = at + bytes.size();
#if defined(__x86_64__)
    // Short texts (names, keys, small fields) are done before a vector step would have begun.
    if (bytes.size() < 16)
        return valid_utf8_scalar(at, end);
    static Check const check = widest_check();
    return check(at, end);
#else
    return valid_utf8_scalar(at, end);
#endif
}

bool every_width_agrees(std::string_view bytes) noexcept
{
    auto const* at = reinterpret_cast<unsigned char const*>(bytes.data());
    auto const* end = at + bytes.size();
    bool const scalar = valid_utf8_scalar(at, end);
    bool agree = true;
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("ssse3"))
        agree = agree && ssse3::valid(at, end) == scalar;
    if (__builtin_cpu_supports("avx2"))
        agree = agree && avx2::valid(at, end) == scalar;
#endif
    return agree;
}

} // namespace qlm::text
