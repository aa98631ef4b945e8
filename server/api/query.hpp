#pragma once

#include "core/codec/codec.hpp"
#include "core/json/json_error.hpp"
#include "server/api/rejection.hpp"
#include "server/http/request.hpp"

#include <array>
#include <bitset>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// Reading the query string of a request: into a query record, or into a free map of texts.
//
// The query string (after the target's first "?") is split at "&", empty pieces skipped, each
// piece at its first "=" into a key and a value (no "=": the empty value); in both, "+" is a
// blank, "%" with two hexadecimal digits the byte they give, and ill-formed UTF-8 becomes U+FFFD.
namespace qlm::api {

// The query string as a record: the record's table gives the keys (compared exactly; keys it does
// not declare are ignored), the kinds and the presence rules (a required key absent fails, an
// optional one is none, a defaulted one its default). A key given twice fails before its second
// value is looked at; the first failure in reading order decides. The body is not touched.
// Refusal: 400 with "Failed to deserialize query string: " and one of "missing field `k`",
// "duplicate field `k`", "provided string was not `true` or `false`", "cannot parse integer from
// empty string", "invalid digit found in string", "number too large to fit in target type",
// "number too small to fit in target type".
template <codec::Record T>
std::expected<T, QueryRejection> query_record(server::http::Request const& request);

// Every pair of the query string as a map; a key given more than once keeps its last value.
// Never refuses; no query string gives the empty map.
std::map<std::string, std::string> query_map(server::http::Request const& request);

// Implementation.

namespace detail {

// Each pair of the query string in order, decoded, until `visit` returns false; false then. A key
// or value without "+" or "%" is handed over in place, without a copy.
bool visit_query_pairs(
    std::string_view query, std::function<bool(std::string_view key, std::string_view value)> const& visit);

std::string_view query_of(server::http::Request const& request);

// The value of a query field of each kind; false with the reason in `failure`.
bool read_query_text(std::string_view value, std::string& out, std::string& failure);
bool read_query_bool(std::string_view value, bool& out, std::string& failure);
bool read_query_i64(std::string_view value, std::int64_t& out, std::string& failure);
bool read_query_u64(std::string_view value, std::uint64_t& out, std::string& failure);

template <typename Member>
bool read_query_value(std::string_view value, Member& out, std::string& failure)
{
    if constexpr (codec::is_std_optional_v<Member>) {
        return read_query_value(value, out.emplace(), failure);
    } else if constexpr (std::is_same_v<Member, std::string>) {
        return read_query_text(value, out, failure);
    } else if constexpr (std::is_same_v<Member, bool>) {
        return read_query_bool(value, out, failure);
    } else if constexpr (std::is_same_v<Member, std::int64_t>) {
        return read_query_i64(value, out, failure);
    } else {
        static_assert(std::is_same_v<Member, std::uint64_t>,
            "a query field is a text, a boolean, a signed or an unsigned 64-bit integer, or an optional one");
        return read_query_u64(value, out, failure);
    }
}

template <codec::Record T, std::size_t I>
bool read_query_field(std::string_view value, T& out, std::string& failure)
{
    constexpr auto const& field = std::get<I>(codec::table_of<T>.fields);
    return read_query_value(value, field.of(out), failure);
}

template <codec::Record T>
inline constexpr auto query_field_readers = []<std::size_t... I>(std::index_sequence<I...>)
{
    return std::array<bool (*)(std::string_view, T&, std::string&), sizeof...(I)> {
        &read_query_field<T, I>...};
}
(std::make_index_sequence<codec::field_count<T>> {});

// 400 "Failed to deserialize query string: " + the message.
QueryRejection refuse_query(std::string_view message);

} // namespace detail

template <codec::Record T>
std::expected<T, QueryRejection> query_record(server::http::Request const& request)
{
    T out {};
    std::bitset<codec::field_count<T>> seen;
    std::string failure;
    bool const read = detail::visit_query_pairs(
        detail::query_of(request), [&](std::string_view key, std::string_view value) {
            int const index = codec::field_index<T>(key);
            if (index < 0)
                return true;
            auto const at = static_cast<std::size_t>(index);
            if (seen[at]) {
                failure = json::duplicate_field_message(codec::field_names<T>[at]);
                return false;
            }
            seen[at] = true;
            return detail::query_field_readers<T>[at](value, out, failure);
        });
    if (!read)
        return std::unexpected(detail::refuse_query(failure));
    bool const settled = codec::detail::settle_unseen(out, seen, [&](std::string message) {
        failure = std::move(message);
        return false;
    });
    if (!settled)
        return std::unexpected(detail::refuse_query(failure));
    return out;
}

} // namespace qlm::api
