#pragma once

#include "server/http/response.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace qlm::api {

// A request whose body or query string cannot be read is answered with one of these before its
// handler runs: a status and a short plain text, not the JSON error answer. A handler returns it
// unchanged.
using BodyRejection = server::http::Response;
using QueryRejection = server::http::Response;

// The plain-text refusal, also passed to the log at trace level as "rejecting request" with the
// status, the text and the kind of refusal (which the default filter does not show).
server::http::Response rejection(std::uint16_t status, std::string_view kind, std::string text);

} // namespace qlm::api
