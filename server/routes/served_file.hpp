#pragma once

#include "server/http/response.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace qlm::api {

// A file from disk, opened in a tab of the node's own origin. The browser is told not to guess
// another type and to run the page in a sandbox: an HTML, SVG or XML file then shows, but runs
// no script whose requests would count as the node's own page.
inline server::http::Response served_file_response(std::string_view content_type, std::string bytes)
{
    server::http::Response answer;
    answer.headers.add("content-type", std::string(content_type));
    answer.headers.add("x-content-type-options", "nosniff");
    answer.headers.add("content-security-policy", "sandbox");
    answer.body = std::move(bytes);
    return answer;
}

} // namespace qlm::api
