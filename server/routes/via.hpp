#pragma once

#include "core/engine/engine.hpp"
#include "core/http/http_client.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Calls that this node passes on to another computer of the account: ANY /api/via/:node/*rest,
// and speech for the computer that shares its media engine.
namespace qlm::api {

// ANY /api/via/:node/*rest: the rest of the path as it came, with its query, content-type and
// accept, run on that computer; its answer passed back as it arrives.
server::http::Response any_via(engine::SharedEngine const& engine, server::http::Request& request);

// "/" and what follows the computer's segment of the raw path, then "?" and the query when there
// is one (even an empty one).
std::string via_forwarded_path(std::string_view raw_path, std::optional<std::string> const& query);

// The pairs of `names`, in that order, whose first value is visible ASCII, spaces or tabs.
std::vector<std::pair<std::string, std::string>> proxy_header_pairs(
    qlm::http::Headers const& headers, std::span<std::string_view const> names);

// Speech: none to serve it here, else the answer of the computer that serves this one's speech,
// or the refusal of a forwarded request on a computer that does not share its engine.
std::optional<server::http::Response> relay_to_engine_device(engine::SharedEngine const& engine,
    qlm::http::Headers const& headers, std::string_view path, std::string_view content_type,
    std::string body);

} // namespace qlm::api
