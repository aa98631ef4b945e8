#pragma once

#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qlm::api {

// The built-in file's bytes (see embedded_asset).
std::optional<std::string_view> built_in_web_file(std::string_view name);

// Where the interface's files come from, asked in this order for every request.
struct WebSources {
    // Its "web-live" folder is an override folder (web_dir).
    std::filesystem::path data_root {};
    // The interface pack in use: a copy of the named file, or none. Unset: no pack is in use.
    std::function<std::optional<std::string>(std::string_view name)> pack_file {};
    // The files built into the program.
    std::function<std::optional<std::string_view>(std::string_view name)> built_in = built_in_web_file;
};

// The name a request path gives a web file: the path as it came (not percent-decoded), every
// leading "/" removed; "index.html" when nothing is left.
std::string web_file_name(std::string_view path);

// The router's fallback, for every method: the named file from the override folders (then with
// cache-control "no-store"), else from the pack, else built in, with the content type of its name.
// A path under /api/ that no route took, a missing file whose name has an extension, and any
// missing file asked for through the account service's tunnel are 404 {"error": "no such route"},
// so a call to a missing route never reads as success. Any other missing name is one of the
// interface's own page addresses: index.html from the same three as "text/html"; when none has
// index.html either, 404 with an empty body. Reads no body.
server::http::Response static_files(WebSources const& sources, server::http::Request const& request);

} // namespace qlm::api
