/*
 * Converts between numbers and texts, compares versions and reads the clock. The parsers strip a
 * sign and leave the rest to digits_value, which alone checks digits and range. Version comparison
 * goes through the same reader, but there a malformed piece becomes 0 instead of no result.
 */
#include "core/util/numbers.hpp"

#include "core/base/text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <vector>

namespace qlm::util {

namespace {

// ASCII digits read left to right with an overflow check at every step; no sign, no spaces.
std::optional<std::uint64_t> digits_value(std::string_view digits, std::uint64_t limit)
{
    // Also refuses a lone "+" or "-", since the callers have removed the sign by then.
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so `value` never overflows. With a limit of 127, "128"
        // reaches value 12 and digit 8, and 12 > (127 - 8) / 10 = 11 refuses it, while "127"
        // passes with 12 against 12. The limit must be at least 9, or the subtraction could wrap.
        if (value > (limit - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::vector<std::uint64_t> version_numbers(std::string_view version)
{
    std::vector<std::uint64_t> numbers;
    while (true) {
        std::size_t dot = version.find('.');
        // At least one number is always added: an empty version gives a single 0, and "1." gives 1
        // and 0.
        numbers.push_back(version_part_number(version.substr(0, dot)));
        if (dot == std::string_view::npos)
            return numbers;
        version.remove_prefix(dot + 1);
    }
}

} // namespace

std::string human_size(std::uint64_t bytes)
{
    auto count = static_cast<double>(bytes);
    // The unit is settled before rounding, so 999,999 stays in KB and is shown as "1000 KB".
    if (bytes < 1'000)
        return fmt::format("{} bytes", bytes);
    if (bytes < 1'000'000)
        return fmt::format("{:.0f} KB", count / 1e3);
    if (bytes < 1'000'000'000)
        return fmt::format("{:.0f} MB", count / 1e6);
    return fmt::format("{:.1f} GB", count / 1e9);
}

std::uint64_t version_part_number(std::string_view piece)
{
    piece = text::trim(piece);
    if (piece.starts_with('+'))
        piece.remove_prefix(1);
    // "2-beta", an empty piece and a number beyond 64 bits all count as 0.
    return digits_value(piece, std::numeric_limits<std::uint64_t>::max()).value_or(0);
}

bool version_is_newer(std::string_view candidate, std::string_view current)
{
    // Vectors compare piece by piece from the left: "1.10" beats "1.9" because 10 > 9, and "1.0"
    // beats "1" because it is longer.
    return version_numbers(candidate) > version_numbers(current);
}

std::optional<std::int64_t> parse_i64_opt(std::optional<std::string_view> text)
{
    if (!text)
        return std::nullopt;
    std::string_view digits = *text;
    bool negative = digits.starts_with('-');
    // Only one sign is removed; a second one, as in "+-5", fails as a non-digit.
    if (negative || digits.starts_with('+'))
        digits.remove_prefix(1);
    // The negative range reaches one further than the positive one.
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    auto magnitude = digits_value(digits, negative ? max + 1 : max);
    if (!magnitude)
        return std::nullopt;
    if (!negative)
        return static_cast<std::int64_t>(*magnitude);
    // The magnitude of the lowest value, 9223372036854775808, does not fit the signed type, so
    // that value is returned directly instead of being negated.
    return *magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(*magnitude);
}

std::optional<std::uint64_t> parse_u64_opt(std::optional<std::string_view> text)
{
    if (!text)
        return std::nullopt;
    std::string_view digits = *text;
    // A '-' is left in place and fails as a non-digit, so even "-0" gives none.
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    return digits_value(digits, std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::uint64_t> u64_from_environment(char const* name)
{
    char const* text = std::getenv(name);
    // A variable that is set but malformed gives none, just like an unset one.
    return text != nullptr ? parse_u64_opt(std::string_view(text)) : std::nullopt;
}

std::int64_t unix_time_now()
{
    // The system clock can be set back or forward, so differences between two calls need not match
    // the time that passed.
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

} // namespace qlm::util
