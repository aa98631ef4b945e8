#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "core/base/result.hpp"
#include "core/codec/record_codec.hpp"
#include "core/codec/record_table.hpp"
#include "core/json/json.hpp"

// Reading and writing records (and lists, maps and values of them) as JSON. Readers take JSON
// text, JSON bytes (checked to be UTF-8), a request body, or a JSON value; writers give compact
// text in declaration order, pretty text, or a JSON value whose members are in key order.
//
// Errors have the reader's text: the message with " at line L column C" after it, except for reads
// from a JSON value, which have no position. A body's error also names the failing value's path
// in front ("config.kind: unknown variant ..."). The kind is Parse for JSON that is malformed or
// cut short, InvalidInput for JSON that does not fit.
//
// Writing cannot fail unless the type holds a file-system path; for such types the writers give
// a Result, failing with "path contains invalid UTF-8 characters".
namespace qlm::codec {

template <typename T>
Result<T> from_json(std::string_view text)
{
    T out {};
    json::ReadError error;
    if (!read_json(text, json::Utf8::Trust, Extent::Document, out, error))
        return fail(json::to_error(error));
    return out;
}

template <typename T>
Result<T> from_json_bytes(std::string_view bytes)
{
    T out {};
    json::ReadError error;
    if (!read_json(bytes, json::Utf8::Check, Extent::Document, out, error))
        return fail(json::to_error(error));
    return out;
}

// A request body: bytes, of which only the first value is read.
template <typename T>
Result<T> from_body(std::string_view body)
{
    T out {};
    json::ReadError error;
    if (!read_json(body, json::Utf8::Check, Extent::Prefix, out, error))
        return fail(json::to_error(error, true));
    return out;
}

template <typename T>
Result<T> from_value(json::Value const& value)
{
    T out {};
    json::ReadError error;
    if (!read_json_value(value, out, error))
        return fail(json::to_error(error));
    return out;
}

namespace detail {

template <typename T, typename Result>
using written_t = std::conditional_t<write_may_fail<T>, qlm::Result<Result>, Result>;

template <typename T, typename Writer>
written_t<T, void> finish(Writer const& writer)
{
    if constexpr (write_may_fail<T>) {
        if (!writer.failure().empty())
            return fail(writer.failure(), ErrorKind::InvalidInput);
        return {};
    }
}

} // namespace detail

// Appends the compact text.
template <typename T>
detail::written_t<T, void> append_json(std::string& out, T const& value)
{
    json::CompactWriter writer(out);
    Codec<T>::write(writer, value);
    return detail::finish<T>(writer);
}

template <typename T>
detail::written_t<T, void> append_pretty_json(std::string& out, T const& value)
{
    json::PrettyWriter writer(out);
    Codec<T>::write(writer, value);
    return detail::finish<T>(writer);
}

template <typename T>
detail::written_t<T, std::string> to_json(T const& value)
{
    std::string out;
    if constexpr (write_may_fail<T>) {
        QLM_TRY(append_json(out, value));
    } else {
        append_json(out, value);
    }
    return out;
}

template <typename T>
detail::written_t<T, std::string> to_pretty_json(T const& value)
{
    std::string out;
    out.reserve(128);
    if constexpr (write_may_fail<T>) {
        QLM_TRY(append_pretty_json(out, value));
    } else {
        append_pretty_json(out, value);
    }
    return out;
}

template <typename T>
detail::written_t<T, json::Value> to_value(T const& value)
{
    ValueBuilder builder;
    json::Value result = Codec<T>::to_value(builder, value);
    if constexpr (write_may_fail<T>) {
        if (!builder.failure().empty())
            return fail(builder.failure(), ErrorKind::InvalidInput);
    }
    return result;
}

} // namespace qlm::codec
