/*
 * Splits a query string into decoded key and value pairs and reads single values into their kinds.
 * visit_query_pairs drives the reading: it hands each pair to a callback, which stores it for
 * query_map and picks the matching field reader for query_record. A reader that fails leaves its
 * reason in the failure text and returns false, which stops the walk; refuse_query then turns that
 * reason into the 400 answer.
 */
#include "server/api/query.hpp"

#include "core/base/text.hpp"
#include "server/api/percent.hpp"

#include <limits>

namespace qlm::api {

namespace detail {

namespace {

constexpr std::string_view NOT_A_BOOLEAN = "provided string was not `true` or `false`";
constexpr std::string_view EMPTY_INTEGER = "cannot parse integer from empty string";
constexpr std::string_view INVALID_DIGIT = "invalid digit found in string";
constexpr std::string_view TOO_LARGE = "number too large to fit in target type";
constexpr std::string_view TOO_SMALL = "number too small to fit in target type";

// The decoded text, in place when there is nothing to decode.
std::string_view decoded(std::string_view raw, std::string& scratch)
{
    // Text that needs no decoding is returned as a view of the query itself. Otherwise the view
    // points into scratch and lasts only until scratch is next written.
    if (raw.find_first_of("+%") == std::string_view::npos && text::is_valid_utf8(raw))
        return raw;
    scratch = form_decode(raw);
    return scratch;
}

bool fail_with(std::string& failure, std::string_view message)
{
    failure = message;
    return false;
}

// Digit by digit, so that whichever comes first of a wrong character and a number past the range
// is the failure.
template <typename Int>
bool parse_integer(std::string_view value, Int& out, std::string& failure)
{
    constexpr bool is_signed = std::numeric_limits<Int>::is_signed;
    if (value.empty())
        return fail_with(failure, EMPTY_INTEGER);
    bool negative = false;
    std::string_view digits = value;
    // For an unsigned Int "-" is not a sign but a wrong character, so "-1" fails as an invalid
    // digit, while "+1" is read as 1.
    if (value.front() == '+' || (is_signed && value.front() == '-')) {
        if (value.size() == 1)
            return fail_with(failure, INVALID_DIGIT);
        negative = value.front() == '-';
        digits.remove_prefix(1);
    }
    Int result = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return fail_with(failure, INVALID_DIGIT);
        auto const digit = static_cast<Int>(c - '0');
        if (__builtin_mul_overflow(result, Int(10), &result))
            return fail_with(failure, negative ? TOO_SMALL : TOO_LARGE);
        // Negative numbers are built downwards, so the smallest value can be reached although its
        // positive counterpart does not fit: "-12" goes 0, -1, -10, -12.
        bool const overflow = negative ? __builtin_sub_overflow(result, digit, &result)
                                       : __builtin_add_overflow(result, digit, &result);
        if (overflow)
            return fail_with(failure, negative ? TOO_SMALL : TOO_LARGE);
    }
    // A failed parse leaves out untouched.
    out = result;
    return true;
}

} // namespace

bool visit_query_pairs(
    std::string_view query, std::function<bool(std::string_view key, std::string_view value)> const& visit)
{
    // Key and value are in use together during a visit, so each needs its own buffer. Both are
    // reused for the next pair, so visit must copy what it keeps.
    std::string key_scratch;
    std::string value_scratch;
    while (!query.empty()) {
        // "a=1&&b" gives a with "1", skips the empty piece, then gives b with the empty value.
        auto const amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty())
            continue;
        auto const equals = piece.find('=');
        std::string_view const raw_key = piece.substr(0, equals);
        std::string_view const raw_value
            = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
        if (!visit(decoded(raw_key, key_scratch), decoded(raw_value, value_scratch)))
            return false;
    }
    return true;
}

std::string_view query_of(server::http::Request const& request)
{
    return request.query ? std::string_view(*request.query) : std::string_view();
}

bool read_query_text(std::string_view value, std::string& out, std::string&)
{
    out.assign(value);
    return true;
}

bool read_query_bool(std::string_view value, bool& out, std::string& failure)
{
    // Compared exactly: "True", "1" and the empty text all fail.
    if (value == "true") {
        out = true;
        return true;
    }
    if (value == "false") {
        out = false;
        return true;
    }
    return fail_with(failure, NOT_A_BOOLEAN);
}

bool read_query_i64(std::string_view value, std::int64_t& out, std::string& failure)
{
    return parse_integer(value, out, failure);
}

bool read_query_u64(std::string_view value, std::uint64_t& out, std::string& failure)
{
    return parse_integer(value, out, failure);
}

QueryRejection refuse_query(std::string_view message)
{
    std::string text = "Failed to deserialize query string: ";
    text += message;
    return rejection(400, "FailedToDeserializeQueryString", std::move(text));
}

} // namespace detail

std::map<std::string, std::string> query_map(server::http::Request const& request)
{
    std::map<std::string, std::string> map;
    detail::visit_query_pairs(detail::query_of(request), [&](std::string_view key, std::string_view value) {
        // "a=1&a=2" leaves a with "2". The callback always returns true, so the result of the walk
        // needs no check.
        map.insert_or_assign(std::string(key), std::string(value));
        return true;
    });
    return map;
}

} // namespace qlm::api
