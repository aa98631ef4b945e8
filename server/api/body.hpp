#pragma once

#include "core/codec/codec.hpp"
#include "core/json/json_error.hpp"
#include "server/api/rejection.hpp"
#include "server/http/request.hpp"

#include <expected>
#include <optional>
#include <utility>

// Reading a request's JSON body into the record its route takes, before the handler does any work.
namespace qlm::api {

// The body as a T: a record with a table, json::Value for any JSON text at all, or json::Object
// for a free object whose members may hold anything (a key given twice keeps its last value).
// Only the first JSON value of the body is read; whatever follows it is not looked at. Refusals,
// each as plain text:
//
//   415 "Expected request with `Content-Type: application/json`" (no content type, or not JSON)
//   413 "Failed to buffer the request body: length limit exceeded" (over the route's limit)
//   400 "Failed to parse the request body as JSON: " + detail
//   422 "Failed to deserialize the JSON body into the target type: " + detail
//
// where the detail is "path: " (for a value below the top) + message + " at line L column C".
// A body that could not be transferred whole never gets here: the server refuses it with 400
// "Failed to buffer the request body: " and the transport's reason.
template <typename T>
std::expected<T, BodyRejection> json_body(server::http::Request const& request);

// The body as UTF-8 text, whatever its content type (prompts, memories, instructions, webhook
// bodies). Refusals: 413 over the route's limit, 400 "Request body didn't contain valid UTF-8".
std::expected<std::string_view, BodyRejection> text_body(server::http::Request const& request);

// Implementation.

namespace detail {

// The content-type and size refusals, in that order: the body is not looked at when the content
// type is not JSON.
std::optional<BodyRejection> refuse_before_decoding(server::http::Request const& request);

// 400 for JSON that is malformed or cut short, 422 for JSON that does not fit; the text names the
// failing value's path, then the reader's message and position.
BodyRejection refuse_decoding(json::ReadError const& error);

} // namespace detail

template <typename T>
std::expected<T, BodyRejection> json_body(server::http::Request const& request)
{
    if (auto refused = detail::refuse_before_decoding(request))
        return std::unexpected(std::move(*refused));
    T out {};
    json::ReadError error;
    if (!codec::read_json(request.body, json::Utf8::Check, codec::Extent::Prefix, out, error))
        return std::unexpected(detail::refuse_decoding(error));
    return out;
}

} // namespace qlm::api
