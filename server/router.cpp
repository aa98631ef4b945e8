/*
 * Matches a request path to a route and runs its handler inside a stack of layers. Setup fills the
 * route list and two indexes over it, one by whole literal path and one by leading literal
 * segments; both hold positions in that list, so routes may be appended but not reordered. A
 * request passes through the layers in two phases: admit judges the head and gives a body limit
 * and perhaps a refusal, then respond runs the handler. A match points into the route list, so
 * adding a route while one is in use may leave it dangling.
 */
#include "server/router.hpp"

#include "core/base/encoding.hpp"
#include "core/base/text.hpp"
#include "core/threads/heap.hpp"

#include <algorithm>
#include <expected>

namespace qlm::server {

namespace {

// A pattern without segments counts as literal too, since all_of holds for an empty list.
bool is_literal(Pattern const& pattern)
{
    return std::ranges::all_of(
        pattern.segments, [](PatternSegment const& segment) { return segment.kind == SegmentKind::Literal; });
}

// The one path a route of literal segments matches, which is its pattern; none for a route with
// parameters.
std::optional<std::string> literal_path(Pattern const& pattern)
{
    if (!is_literal(pattern))
        return std::nullopt;
    return pattern.text;
}

// Counting stops at the first segment that is not literal: a literal, a parameter and another
// literal give 1. The cap keeps the result within the prefix indexes, numbered 0 to
// INDEXED_SEGMENTS.
std::size_t leading_literals(Pattern const& pattern, std::size_t most)
{
    auto const& segments = pattern.segments;
    std::size_t count = 0;
    while (count < segments.size() && count < most && segments[count].kind == SegmentKind::Literal)
        ++count;
    return count;
}

// The route's first `count` segments, literal ones, joined by "/".
std::string_view literal_prefix(Pattern const& pattern, std::size_t count)
{
    if (count == 0)
        return {};
    auto const& last = pattern.segments[count - 1];
    // Skips the leading slash. In a pattern that begins "/v1/models/", the second literal starts
    // at 4 and is 6 long, so 9 characters are taken: "v1/models". path_prefix must give the same
    // form, or lookups miss.
    return std::string_view(pattern.text).substr(1, last.start + last.size - 1);
}

// The path's first `count` segments as they stand, joined by "/"; none when it has fewer whole
// segments before more of it (a route with that many literals and one more segment cannot match).
std::optional<std::string_view> path_prefix(std::string_view path, std::size_t count)
{
    if (!path.starts_with('/'))
        return std::nullopt;
    std::size_t end = 1;
    for (std::size_t i = 0; i < count; ++i) {
        auto const slash = path.find('/', end);
        if (slash == std::string_view::npos)
            return std::nullopt;
        end = slash + 1;
    }
    // For "/v1/models/7" and count 2, end is 11, so 9 characters from position 1 give "v1/models".
    // With count 0 the result is the empty prefix, the key of routes that begin with a parameter.
    return path.substr(1, end > 1 ? end - 2 : 0);
}

std::string allow_text(std::vector<Method> const& methods)
{
    std::string text;
    for (auto method : methods) {
        if (!text.empty())
            text += ',';
        text += method_name(method);
        // endpoint_for answers HEAD with the GET handler, so both are allowed: GET and POST give
        // "GET,HEAD,POST".
        if (method == Method::Get)
            text += ",HEAD";
    }
    return text;
}

// The parameters of a matched path, percent-decoded; the 400 answer when one is not UTF-8.
std::expected<std::vector<http::PathParam>, http::Response> decode_params(
    std::vector<Capture> const& captures)
{
    std::vector<http::PathParam> params;
    params.reserve(captures.size());
    for (auto const& capture : captures) {
        // The path was matched before this decoding, so a slash that appears here stays inside the
        // value and splits nothing.
        auto value = encoding::percent_decode(capture.raw);
        if (!text::is_valid_utf8(value)) {
            return std::unexpected(http::Response::plain_text(
                400, fmt::format("Invalid URL: path parameter `{}` is not valid UTF-8", capture.name)));
        }
        params.push_back({std::string(capture.name), std::move(value)});
    }
    return params;
}

} // namespace

std::string_view method_name(Method method)
{
    switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
    case Method::Any: return "*";
    }
    return "*";
}

// A refused call leaves the router as it was: after parsing, errors arise only for a route that
// already exists, and they are returned before its limit or endpoints change.
Result<> Router::add(Method method, std::string_view pattern, http::Handler handler,
    std::optional<std::size_t> body_limit, HeadCheck head_check, RouteRules rules)
{
    auto parsed = QLM_TRY(parse_pattern(pattern));
    // A route of the same shape stands in the same place of the indexes (the same literal path, or
    // the same leading literals), so it is looked for there alone.
    auto const index = m_routes.size();
    std::optional<std::size_t> same;
    if (auto path = literal_path(parsed)) {
        // The index is the place a new route will take below. An existing entry is left alone and
        // tells which route has this path.
        auto const [entry, added] = m_literal_routes.try_emplace(std::move(*path), index);
        if (!added)
            same = entry->second;
    } else {
        auto const count = leading_literals(parsed, INDEXED_SEGMENTS);
        auto const prefix = literal_prefix(parsed, count);
        auto sharing = m_routes_by_prefix[count].find(prefix);
        if (sharing == m_routes_by_prefix[count].end())
            sharing
                = m_routes_by_prefix[count].emplace(std::string(prefix), std::vector<std::size_t> {}).first;
        auto const found = std::ranges::find_if(
            sharing->second, [&](std::size_t other) { return same_shape(m_routes[other].pattern, parsed); });
        if (found != sharing->second.end())
            same = *found;
        else
            sharing->second.push_back(index);
    }
    bool const added = !same;
    if (added) {
        m_routes.push_back(Route {std::move(parsed), {}, std::nullopt, rules});
        // "/v1/models" marks the folders "/" and "/v1/". A folder stays open only while each route
        // added under it is open. Further methods of a path need no update, because their rules
        // must be equal.
        bool const open = rules.access == middleware::Access::Open;
        for (auto slash = pattern.find('/'); slash != std::string_view::npos;
             slash = pattern.find('/', slash + 1)) {
            auto const [folder, first]
                = m_open_folders.try_emplace(std::string(pattern.substr(0, slash + 1)), open);
            if (!first)
                folder->second = folder->second && open;
        }
    }
    auto* route = &m_routes[same.value_or(index)];
    // The methods of a path share one stored pattern, and parameter names come from it, so a
    // second spelling would leave its handler with the first one's names.
    if (!added && route->pattern.text != pattern) {
        return failf(
            ErrorKind::InvalidInput, "route {} matches the same paths as {}", pattern, route->pattern.text);
    }
    // rules() is asked by path alone, without a method, so a path can have only one set.
    if (route->rules.access != rules.access || route->rules.changes != rules.changes)
        return failf(ErrorKind::InvalidInput, "route {} has two sets of rules", pattern);
    bool const taken = std::any_of(route->endpoints.begin(), route->endpoints.end(),
        [&](Endpoint const& endpoint) { return endpoint.method == method; });
    if (taken)
        return failf(ErrorKind::InvalidInput, "route {} has {} twice", pattern, method_name(method));
    // A line without a limit agrees with any other: none for one method and 4096 for the next give
    // both 4096, in either order.
    if (body_limit) {
        if (route->body_limit && *route->body_limit != *body_limit)
            return failf(ErrorKind::InvalidInput, "route {} has two body limits", pattern);
        route->body_limit = body_limit;
    }
    route->endpoints.push_back(Endpoint {method, std::move(handler), std::move(head_check)});
    return {};
}

void Router::set_fallback(http::Handler handler, std::size_t body_limit, RouteRules rules)
{
    m_fallback = std::move(handler);
    m_fallback_body_limit = body_limit;
    m_fallback_rules = rules;
}

// A literal route first; else a scan of the routes with parameters that share the path's first
// segments, where the precedence rule stays one comparison. A scan of every route would cost a
// share of a small request, and the whole scan for every page address no route takes.
std::optional<Router::Match> Router::find(std::string_view path) const
{
    // A literal route wins outright, even where a route with parameters would match as well.
    if (auto const literal = m_literal_routes.find(path); literal != m_literal_routes.end())
        return Match {&m_routes[literal->second], {}};
    std::optional<Match> best;
    // "/v1/models/7" is looked up under "", "v1" and "v1/models", as far as the index reaches. A
    // hit does not end the loop, since a route under a longer prefix may take precedence.
    for (std::size_t count = 0; count <= INDEXED_SEGMENTS; ++count) {
        // A route with `count` leading literals has at least one segment after them.
        auto const prefix = path_prefix(path, count);
        if (!prefix)
            break;
        auto const routes = m_routes_by_prefix[count].find(*prefix);
        if (routes == m_routes_by_prefix[count].end())
            continue;
        for (auto const index : routes->second) {
            auto const& route = m_routes[index];
            auto captures = match_pattern(route.pattern, path);
            if (!captures)
                continue;
            // The comparison is strict, so of two routes that rank equal the first one met stays.
            if (!best || compare_precedence(route.pattern, best->route->pattern) < 0)
                best = Match {&route, std::move(*captures)};
        }
    }
    return best;
}

std::size_t Router::body_limit(std::string_view path) const
{
    return body_limit(find(path));
}

RouteRules Router::rules(std::string_view path) const
{
    if (auto const match = find(path))
        return match->route->rules;
    // No route matches, so the nearest folder that holds routes decides the access: "/v1/x/y"
    // tries "/v1/x/", then "/v1/", then "/". The rule for changes stays the fallback's.
    auto rules = m_fallback_rules;
    for (auto end = path.rfind('/'); end != std::string_view::npos; end = path.rfind('/', end - 1)) {
        auto const folder = m_open_folders.find(path.substr(0, end + 1));
        if (folder != m_open_folders.end()) {
            if (folder->second)
                rules.access = middleware::Access::Open;
            // A known folder ends the walk even when it is not open, so an outer folder cannot
            // override it.
            break;
        }
        // At 0, end - 1 would wrap to npos and the search would start again from the last slash,
        // without end.
        if (end == 0)
            break;
    }
    return rules;
}

std::size_t Router::body_limit(std::optional<Match> const& match) const
{
    if (!match)
        return m_fallback_body_limit;
    // A matched route without its own limit gets the server's default, not the fallback's limit.
    return match->route->body_limit.value_or(http::DEFAULT_BODY_LIMIT);
}

http::Admission Router::admit(http::Request const& head) const
{
    auto const match = find(head.path);
    auto const limit = body_limit(match);
    // The lambda and the functions built on it refer to locals of this call, so a layer may call
    // next only before it returns and must not keep it.
    http::AdmitNext const route = [&](http::Request const& inner) { return check_head(match, limit, inner); };
    return http::Admission {
        .body_limit = limit,
        .refusal = admit_through(m_layers.size(), head, route),
    };
}

// Repeats none of the head checks, so the caller must have called admit and found no refusal.
http::Response Router::respond(http::Request& request) const
{
    return through(m_layers.size(), request);
}

http::Response Router::handle(http::Request& request) const
{
    if (auto refusal = admit(request).refusal)
        return std::move(*refusal);
    return respond(request);
}

std::optional<http::Response> Router::admit_through(
    std::size_t layers_left, http::Request const& head, http::AdmitNext const& innermost) const
{
    // Layers run from the last added to the first: with two, m_layers[1] comes first, then
    // m_layers[0], then the route's own check. A layer that returns without calling next ends the
    // descent.
    if (layers_left == 0)
        return innermost(head);
    http::AdmitNext const next = [this, layers_left, &innermost](http::Request const& inner) {
        return admit_through(layers_left - 1, inner, innermost);
    };
    return m_layers[layers_left - 1]->admit(head, next);
}

std::optional<http::Response> Router::check_head(
    std::optional<Match> const& match, std::size_t body_limit, http::Request const& head) const
{
    // No value means no refusal from here. The route's check is skipped for a body over the limit;
    // a declared length equal to the limit still goes on to it.
    if (!match || head.body_over_limit || (head.declared_length && *head.declared_length > body_limit))
        return std::nullopt;
    auto const* endpoint = endpoint_for(*match->route, head.method);
    // A method the route lacks is let through here and gets its 405 in dispatch.
    if (endpoint == nullptr || !endpoint->head_check)
        return std::nullopt;
    auto params = decode_params(match->captures);
    if (!params)
        return std::move(params).error();
    // Only the few routes with a check of their own pay for the copy.
    http::Request named = head;
    named.params = std::move(*params);
    auto refusal = endpoint->head_check(named);
    // The check worked on the copy, so the label it may have set is carried back to the caller's
    // request, whether or not it refused.
    head.key_label = std::move(named.key_label);
    return refusal;
}

// The exact method comes first, then GET for HEAD, then Any. On a route with GET and Any, HEAD
// goes to GET and PATCH to Any. Names are compared with case, so "get" does not find GET.
Router::Endpoint const* Router::endpoint_for(Route const& route, std::string_view method)
{
    auto const& endpoints = route.endpoints;
    auto const named = [&](std::string_view wanted) -> Endpoint const* {
        auto const found = std::ranges::find_if(endpoints, [&](Endpoint const& endpoint) {
            return endpoint.method != Method::Any && method_name(endpoint.method) == wanted;
        });
        return found == endpoints.end() ? nullptr : &*found;
    };
    if (auto const* endpoint = named(method))
        return endpoint;
    if (method == "HEAD") {
        if (auto const* endpoint = named("GET"))
            return endpoint;
    }
    auto const any = std::ranges::find(endpoints, Method::Any, &Endpoint::method);
    return any == endpoints.end() ? nullptr : &*any;
}

http::Response Router::through(std::size_t layers_left, http::Request& request) const
{
    if (layers_left == 0)
        return dispatch(request);
    http::Next const next
        = [this, layers_left](http::Request& inner) { return through(layers_left - 1, inner); };
    return m_layers[layers_left - 1]->handle(request, next);
}

http::Response Router::dispatch(http::Request& request) const
{
    // The match made in admit is not carried over, so the path is looked up again, on the request
    // as the layers passed it on.
    auto match = find(request.path);
    if (!match)
        return m_fallback ? m_fallback(request) : http::Response::empty(404);

    auto const* endpoint = endpoint_for(*match->route, request.method);
    // A known path with an unsupported method does not reach the fallback; it gets 405 with the
    // route's methods in the order they were added.
    if (endpoint == nullptr) {
        std::vector<Method> methods;
        for (auto const& each : match->route->endpoints)
            methods.push_back(each.method);
        auto response = http::Response::empty(405);
        response.headers.add("allow", allow_text(methods));
        return response;
    }

    auto params = decode_params(match->captures);
    if (!params)
        return std::move(params).error();
    request.params = std::move(*params);
    auto response = endpoint->handler(request);
    // The handler's own buffers are gone by now; the bodies, that large, are mapped on their own.
    if (request.body.size() >= LARGE_WORK_BYTES || response.body.size() >= LARGE_WORK_BYTES)
        give_back_memory();
    return response;
}

// Both functions hold a share of the router, which therefore lives as long as the service or a
// copy of it.
http::Service make_service(std::shared_ptr<Router const> router)
{
    return http::Service {
        .admit = [router](http::Request const& head) { return router->admit(head); },
        .handle = [router](http::Request& request) { return router->respond(request); },
    };
}

} // namespace qlm::server
