#pragma once

#include "server/http/response.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qlm::api {

inline void add_served_file_headers(qlm::http::Headers& headers, std::string_view content_type)
{
    headers.add("content-type", std::string(content_type));
    headers.add("x-content-type-options", "nosniff");
    headers.add("content-security-policy", "sandbox");
}

// A file from disk, opened in a tab of the node's own origin. The browser is told not to guess
// another type and to run the page in a sandbox: an HTML, SVG or XML file then shows, but runs
// no script whose requests would count as the node's own page.
inline server::http::Response served_file_response(std::string_view content_type, std::string bytes)
{
    server::http::Response answer;
    add_served_file_headers(answer.headers, content_type);
    answer.body = std::move(bytes);
    return answer;
}

// The same for a file read as it is sent, piece by piece, so that a large file is never held
// whole; none when the file cannot be opened.
std::optional<server::http::Response> streamed_file_response(
    std::string_view content_type, std::filesystem::path const& path);

} // namespace qlm::api
