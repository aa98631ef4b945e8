/*
 * Checks a request's body before a handler uses it: text_body does the whole check itself, while
 * the two detail functions give json_body its refusals before and after decoding.
 */
#include "server/api/body.hpp"

#include "server/api/media_type.hpp"
#include "server/http/body.hpp"

#include "core/base/text.hpp"

#include <string>

namespace qlm::api {

std::expected<std::string_view, BodyRejection> text_body(server::http::Request const& request)
{
    auto body = server::http::raw_body(request);
    if (!body)
        return body;
    if (!text::is_valid_utf8(*body))
        return std::unexpected(rejection(400, "InvalidUtf8", "Request body didn't contain valid UTF-8"));
    return body;
}

} // namespace qlm::api

namespace qlm::api::detail {

std::optional<BodyRejection> refuse_before_decoding(server::http::Request const& request)
{
    // A missing header and a wrong type get the same 415, which also wins over an oversized body.
    auto const content_type = request.headers.get("content-type");
    if (!content_type || !is_json_media_type(*content_type)) {
        return rejection(
            415, "MissingJsonContentType", "Expected request with `Content-Type: application/json`");
    }
    if (request.body_over_limit)
        return server::http::body_too_large();
    return std::nullopt;
}

BodyRejection refuse_decoding(json::ReadError const& error)
{
    // Data means the JSON was readable but did not fit the target; every other category falls to
    // the 400 below.
    if (error.category == json::ErrorCategory::Data) {
        return rejection(422, "JsonDataError",
            "Failed to deserialize the JSON body into the target type: " + error.detail());
    }
    return rejection(400, "JsonSyntaxError", "Failed to parse the request body as JSON: " + error.detail());
}

} // namespace qlm::api::detail
