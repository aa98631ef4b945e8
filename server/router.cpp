#include "server/router.hpp"

#include "core/base/encoding.hpp"
#include "core/base/text.hpp"

#include <algorithm>

namespace qlm::server {

namespace {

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
    return path.substr(1, end > 1 ? end - 2 : 0);
}

std::string allow_text(std::vector<Method> const& methods)
{
    std::string text;
    for (auto method : methods) {
        if (!text.empty())
            text += ',';
        text += method_name(method);
        if (method == Method::Get)
            text += ",HEAD";
    }
    return text;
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

Result<> Router::add(
    Method method, std::string_view pattern, http::Handler handler, std::optional<std::size_t> body_limit)
{
    auto parsed = QLM_TRY(parse_pattern(pattern));
    // A route of the same shape stands in the same place of the indexes (the same literal path, or
    // the same leading literals), so it is looked for there alone.
    auto const index = m_routes.size();
    std::optional<std::size_t> same;
    if (auto path = literal_path(parsed)) {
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
    if (added)
        m_routes.push_back(Route {std::move(parsed), {}, std::nullopt});
    auto* route = &m_routes[same.value_or(index)];
    if (!added && route->pattern.text != pattern) {
        return failf(
            ErrorKind::InvalidInput, "route {} matches the same paths as {}", pattern, route->pattern.text);
    }
    bool const taken = std::any_of(route->endpoints.begin(), route->endpoints.end(),
        [&](Endpoint const& endpoint) { return endpoint.method == method; });
    if (taken)
        return failf(ErrorKind::InvalidInput, "route {} has {} twice", pattern, method_name(method));
    if (body_limit) {
        if (route->body_limit && *route->body_limit != *body_limit)
            return failf(ErrorKind::InvalidInput, "route {} has two body limits", pattern);
        route->body_limit = body_limit;
    }
    route->endpoints.push_back(Endpoint {method, std::move(handler)});
    return {};
}

void Router::set_fallback(http::Handler handler)
{
    m_fallback = std::move(handler);
}

// A literal route first; else a scan of the routes with parameters that share the path's first
// segments, where the precedence rule stays one comparison. A scan of every route would cost a
// share of a small request, and the whole scan for every page address no route takes.
std::optional<Router::Match> Router::find(std::string_view path) const
{
    if (auto const literal = m_literal_routes.find(path); literal != m_literal_routes.end())
        return Match {&m_routes[literal->second], {}};
    std::optional<Match> best;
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
            if (!best || compare_precedence(route.pattern, best->route->pattern) < 0)
                best = Match {&route, std::move(*captures)};
        }
    }
    return best;
}

std::size_t Router::body_limit(std::string_view path) const
{
    auto const match = find(path);
    if (match && match->route->body_limit)
        return *match->route->body_limit;
    return http::DEFAULT_BODY_LIMIT;
}

http::Admission Router::admit(http::Request const& head) const
{
    return http::Admission {
        .body_limit = body_limit(head.path),
        .refusal = admit_through(m_layers.size(), head),
    };
}

http::Response Router::respond(http::Request& request) const
{
    return through(m_layers.size(), request);
}

http::Response Router::handle(http::Request& request) const
{
    if (auto refusal = admit_through(m_layers.size(), request))
        return std::move(*refusal);
    return respond(request);
}

std::optional<http::Response> Router::admit_through(std::size_t layers_left, http::Request const& head) const
{
    if (layers_left == 0)
        return std::nullopt;
    http::AdmitNext const next
        = [this, layers_left](http::Request const& inner) { return admit_through(layers_left - 1, inner); };
    return m_layers[layers_left - 1]->admit(head, next);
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
    auto match = find(request.path);
    if (!match)
        return m_fallback ? m_fallback(request) : http::Response::empty(404);

    auto const& endpoints = match->route->endpoints;
    auto const named = [&](std::string_view method) {
        return std::find_if(endpoints.begin(), endpoints.end(), [&](Endpoint const& endpoint) {
            return endpoint.method != Method::Any && method_name(endpoint.method) == method;
        });
    };
    auto endpoint = named(request.method);
    if (endpoint == endpoints.end() && request.method == "HEAD")
        endpoint = named("GET");
    if (endpoint == endpoints.end()) {
        endpoint = std::find_if(endpoints.begin(), endpoints.end(),
            [](Endpoint const& candidate) { return candidate.method == Method::Any; });
    }
    if (endpoint == endpoints.end()) {
        std::vector<Method> methods;
        for (auto const& each : endpoints)
            methods.push_back(each.method);
        auto response = http::Response::empty(405);
        response.headers.add("allow", allow_text(methods));
        return response;
    }

    request.params.clear();
    for (auto const& capture : match->captures) {
        auto value = encoding::percent_decode(capture.raw);
        if (!text::is_valid_utf8(value)) {
            return http::Response::plain_text(
                400, fmt::format("Invalid URL: path parameter `{}` is not valid UTF-8", capture.name));
        }
        request.params.push_back({std::string(capture.name), std::move(value)});
    }
    return endpoint->handler(request);
}

http::Service make_service(std::shared_ptr<Router const> router)
{
    return http::Service {
        .admit = [router](http::Request const& head) { return router->admit(head); },
        .handle = [router](http::Request& request) { return router->respond(request); },
    };
}

} // namespace qlm::server
