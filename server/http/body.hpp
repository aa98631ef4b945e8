#pragma once

#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <expected>
#include <string_view>

// Reading a request's body under its route's limit. A reader that refuses gives the answer to
// send instead, and the handler body does not run.
namespace qlm::server::http {

// 413 with "Failed to buffer the request body: length limit exceeded" as plain text.
Response body_too_large();

// The whole body as bytes (a view into the request), or the 413 refusal when it went past the
// route's limit.
std::expected<std::string_view, Response> raw_body(Request const& request);

} // namespace qlm::server::http
