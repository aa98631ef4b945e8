#pragma once

#include "core/engine/engine.hpp"
#include "server/middleware/access_key.hpp"
#include "server/middleware/change_tracking.hpp"
#include "server/router.hpp"
#include "server/state/engine_holder.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

// The node's whole HTTP surface: every route with its methods and handlers, the static-file
// fallback, and the layers around them.
namespace qlm::api {

// What a route's handler is given: the Engine current when its request began, and the request.
using EngineHandler
    = server::http::Response (*)(engine::SharedEngine const& engine, server::http::Request& request);

// What a route decides from a request's head alone, with the Engine current as it came (see
// server::HeadCheck): the few routes that callers without an access key reach with a body refuse
// there whatever their head already tells, so that no body of theirs is read.
using EngineHeadCheck = std::optional<server::http::Response> (*)(
    engine::SharedEngine const& engine, server::http::Request const& head);

// One method of one path, with every fact the router and the layers take from the table.
struct RouteEntry {
    server::Method method;
    std::string_view pattern;
    // The most its body may hold, none for the server's default; the path's, whatever its method.
    std::optional<std::size_t> body_limit;
    // Whether a caller the access check does not trust needs an access key.
    server::middleware::Access access;
    // What a successful call that is not a read does to the change counter and the sync.
    server::middleware::Changes changes;
    EngineHandler handler;
    EngineHeadCheck head_check = nullptr;
};

// The handler of a route that may move the node to another account folder: it is given the
// holder whose Engine it replaces.
using HolderHandler = server::http::Response (*)(
    EngineHolder& holder, engine::SharedEngine const& engine, server::http::Request& request);

struct HolderRouteEntry {
    server::Method method;
    std::string_view pattern;
    std::optional<std::size_t> body_limit;
    server::middleware::Access access;
    server::middleware::Changes changes;
    HolderHandler handler;
};

// Each route family adds its lines here as its handlers come; a path without a handler is left
// out and gets what the fallback gives any unknown path. The methods of one path stand in the
// order of their Allow header.
std::span<RouteEntry const> route_entries();
std::span<HolderRouteEntry const> holder_route_entries();

// The router served by the node: every entry of the table with its head check, body limit and
// rules, the web files as the fallback for every other path and method (reading no body), then
// the layers change tracking, access key and CORS (the last added is the outermost), which take
// their decisions from the route a path matches. Fails only for a table that does not hold
// together (a pattern given twice with other names, a method twice, lines of one path that
// disagree).
Result<std::shared_ptr<server::Router const>> build_router(SharedHolder holder);

// The fallback: the web files as the interface is served (override folders, interface pack,
// built-in files).
server::http::Response static_files(engine::Engine const& engine, server::http::Request const& request);

} // namespace qlm::api
