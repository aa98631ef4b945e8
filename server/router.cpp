#include "server/router.hpp"

#include "core/base/encoding.hpp"
#include "core/base/text.hpp"

#include <algorithm>
#include <span>

namespace qlm::server {

namespace {

bool is_literal(std::span<PatternSegment const> segments)
{
    return std::ranges::all_of(
        segments, [](PatternSegment const& segment) { return segment.kind == SegmentKind::Literal; });
}

// The one path a route of literal segments matches; none for a route with parameters.
std::optional<std::string> literal_path(std::span<PatternSegment const> segments)
{
    if (!is_literal(segments))
        return std::nullopt;
    std::string path;
    for (auto const& segment : segments)
        path += "/" + segment.text;
    return path.empty() ? std::string("/") : path;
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
    auto segments = QLM_TRY(parse_pattern(pattern));
    auto [shape, added] = m_shapes.try_emplace(shape_of(segments), m_routes.size());
    if (added) {
        if (auto path = literal_path(segments))
            m_literal_routes.emplace(std::move(*path), m_routes.size());
        m_routes.push_back(Route {std::string(pattern), std::move(segments), {}, std::nullopt});
    }
    auto* route = &m_routes[shape->second];
    if (!added && route->pattern != pattern) {
        return failf(
            ErrorKind::InvalidInput, "route {} matches the same paths as {}", pattern, route->pattern);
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

// A literal route first; else a plain scan of the routes with parameters, where the precedence
// rule stays one comparison. A scan of every route costs a share of a small request.
std::optional<Router::Match> Router::find(std::string_view path) const
{
    if (auto const literal = m_literal_routes.find(path); literal != m_literal_routes.end())
        return Match {&m_routes[literal->second], {}};
    std::optional<Match> best;
    for (auto const& route : m_routes) {
        if (is_literal(route.segments))
            continue;
        auto captures = match_pattern(route.segments, path);
        if (!captures)
            continue;
        if (!best || compare_precedence(route.segments, best->route->segments) < 0)
            best = Match {&route, std::move(*captures)};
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
