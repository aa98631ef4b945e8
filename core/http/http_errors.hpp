#pragma once

#include "core/base/result.hpp"
#include "core/http/http_client.hpp"

#include <cstddef>
#include <string>
#include <string_view>

// The pieces of a refused request that the model services' clients share.
namespace qlm::http {

// "401 Unauthorized": the code and its standard reason phrase.
std::string status_line(int status);
// The whole body of an answer being refused, up to `max_bytes`; empty when it cannot be read.
std::string body_text(Stream& stream, std::size_t max_bytes);
// An error for a refused request (kind Http).
Error refused(std::string message);
// The refusal of an answer with an error status (400 to 599), in the words of Rust's reqwest
// client that the person sees: "HTTP status client error (404 Not Found) for url (<url>)".
Error status_error(int status, std::string_view url);
// POST of compact JSON, with its Content-Type.
Request json_post(std::string url, std::string body, Options const& options);

} // namespace qlm::http
