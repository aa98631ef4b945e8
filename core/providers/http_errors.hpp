#pragma once

#include "core/http/http_client.hpp"
#include "core/base/result.hpp"

#include <string>
#include <string_view>

// The HTTP pieces the three clients share.
namespace qlm::providers {

// "401 Unauthorized": the code and its standard reason phrase.
std::string status_line(int status);
// The whole body of an answer being refused; empty when it cannot be read.
std::string body_text(http::Stream& stream);
// The first `count` characters.
std::string first_chars(std::string_view text, std::size_t count);
// An error for a refused request (kind Http).
Error refused(std::string message);
// POST of compact JSON.
http::Request json_post(std::string url, std::string body, http::Options const& options);

} // namespace qlm::providers
