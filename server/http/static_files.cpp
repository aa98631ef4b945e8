#include "server/http/static_files.hpp"

#include "server/http/content_type.hpp"
#include "server/http/web_assets.hpp"
#include "server/http/web_dir.hpp"

namespace qlm::api {

namespace {

struct Found {
    std::string bytes;
    bool from_folder = false;
};

std::optional<Found> find_file(WebSources const& sources, std::string_view name)
{
    if (auto bytes = web_dir(sources.data_root, name))
        return Found {std::move(*bytes), true};
    if (sources.pack_file) {
        if (auto bytes = sources.pack_file(name))
            return Found {std::move(*bytes), false};
    }
    if (sources.built_in) {
        if (auto bytes = sources.built_in(name))
            return Found {std::string(*bytes), false};
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string_view> built_in_web_file(std::string_view name)
{
    if (auto asset = embedded_asset(name))
        return asset->bytes;
    return std::nullopt;
}

std::string web_file_name(std::string_view path)
{
    while (path.starts_with('/'))
        path.remove_prefix(1);
    return path.empty() ? std::string("index.html") : std::string(path);
}

server::http::Response static_files(WebSources const& sources, server::http::Request const& request)
{
    auto const name = web_file_name(request.path);
    bool const api_path = name == "api" || name.starts_with("api/");
    if (!api_path) {
        if (auto found = find_file(sources, name)) {
            server::http::Response response {.status = 200, .body = std::move(found->bytes)};
            response.headers.add("content-type", std::string(server::http::content_type_for(name)));
            if (found->from_folder)
                response.headers.add("cache-control", "no-store");
            return response;
        }
    }
    // A call through the account service's tunnel may reach the brand images, never the page.
    if (api_path || request.tunnelled() || !server::http::extension_of(name).empty()) {
        return server::http::Response {
            .status = 404,
            .headers = {{"content-type", "application/json"}},
            .body = R"({"error": "no such route"})",
        };
    }
    if (auto index = find_file(sources, "index.html")) {
        return server::http::Response {
            .status = 200,
            .headers = {{"content-type", "text/html"}},
            .body = std::move(index->bytes),
        };
    }
    return server::http::Response::empty(404);
}

} // namespace qlm::api
