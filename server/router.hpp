#pragma once

#include "core/base/result.hpp"
#include "server/http/layer.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/server.hpp"
#include "server/middleware/rules.hpp"
#include "server/route_pattern.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qlm::server {

// The methods a route can name. Any takes every method the route does not name itself.
enum class Method { Get, Post, Put, Delete, Any };

std::string_view method_name(Method method);

// What a route decides from a request's head alone, the parameters of its pattern set, before any
// byte of its body is read: an answer refuses the request, and the connection closes after it.
using HeadCheck = std::function<std::optional<http::Response>(http::Request const& head)>;

// What the layers decide of a route's requests, the same for every method of the route.
struct RouteRules {
    middleware::Access access = middleware::Access::Key;
    middleware::Changes changes = middleware::Changes::Counts;
};

// The route table mechanism: routes by path pattern, each with its methods' handlers and a body
// limit, a fallback for every path no route matches, and the layers around all of it. Built once
// at start, then shared by every connection; nothing in it changes while it serves.
//
// Matching: among the routes whose pattern matches the whole path, the one with a literal segment
// where the others have a parameter wins at the first place they differ (and a parameter over a
// rest). Once a route has matched, there is no second try: a method it lacks gets 405 with an Allow
// header, even when a parameter route would have taken the method. HEAD runs the GET handler (the
// server then sends the head of the answer only).
class Router {
public:
    // Adds the handler of one method to the route of `pattern`, making the route with its first
    // method. The methods of a route are kept in the order added, which is the order of its Allow
    // header. A body limit given with any method is the route's; a route without one has the
    // server's default. The head check, when given, is the method's own, asked once every layer
    // has admitted the head. The rules are the route's. Refused: a malformed pattern, a method
    // given twice, a pattern that matches the same paths as another with other parameter names,
    // two different limits or rules for one route.
    Result<> add(Method method, std::string_view pattern, http::Handler handler,
        std::optional<std::size_t> body_limit = std::nullopt, HeadCheck head_check = {},
        RouteRules rules = {});

    // What answers every path that no route matches, whatever its method, the body it reads at
    // most, and the rules of such paths. Without one: 404.
    void set_fallback(
        http::Handler handler, std::size_t body_limit = http::DEFAULT_BODY_LIMIT, RouteRules rules = {});

    // Wraps the routes, their 405 answers, the fallback and every layer added before: the layer
    // added last is the outermost, the first to see a request and the last to see its answer.
    template <typename L, typename... Args>
    void add_layer(Args&&... args)
    {
        m_layers.push_back(std::make_unique<L const>(std::forward<Args>(args)...));
    }

    // The body limit of the route the path matches, the fallback's when none does.
    std::size_t body_limit(std::string_view path) const;

    // The rules of the route the path matches. A path that no route matches has the fallback's,
    // except that it is open when every route of its nearest folder that holds any is open (so
    // "/api/hooks/a/b" stays as open as the webhooks beside it).
    RouteRules rules(std::string_view path) const;

    // What the server decides from a request's head, before its body is read: the body limit of
    // its route, and the refusal of a layer (the access check) or of the route's head check,
    // passed back out through the outer layers. A body declared longer than the route reads never
    // reaches the route's check: the route's reader refuses it.
    http::Admission admit(http::Request const& head) const;

    // An admitted request through every layer, then the route, its 405 or the fallback.
    http::Response respond(http::Request& request) const;

    // A request held whole: its refusal when its head is not admitted, else respond().
    http::Response handle(http::Request& request) const;

    // The route, its 405 or the fallback alone, without the layers.
    http::Response dispatch(http::Request& request) const;

private:
    struct Endpoint {
        Method method;
        http::Handler handler;
        HeadCheck head_check;
    };

    struct Route {
        Pattern pattern;
        std::vector<Endpoint> endpoints;
        std::optional<std::size_t> body_limit;
        RouteRules rules;
    };

    struct Match {
        Route const* route;
        std::vector<Capture> captures;
    };

    std::optional<Match> find(std::string_view path) const;
    // The endpoint that takes the method: its own, GET's for HEAD, else the route's Any.
    static Endpoint const* endpoint_for(Route const& route, std::string_view method);
    std::size_t body_limit(std::optional<Match> const& match) const;
    http::Response through(std::size_t layers_left, http::Request& request) const;
    std::optional<http::Response> admit_through(
        std::size_t layers_left, http::Request const& head, http::AdmitNext const& innermost) const;
    std::optional<http::Response> check_head(
        std::optional<Match> const& match, std::size_t body_limit, http::Request const& head) const;

    std::vector<Route> m_routes;
    // The routes made of literal segments only, by the one path each matches: such a route beats
    // every other route that matches the same path, so it is found without a scan.
    std::map<std::string, std::size_t, std::less<>> m_literal_routes;
    // The other routes by their leading literal segments, up to INDEXED_SEGMENTS of them ("",
    // "api", "api/sessions"): a path is compared only with the routes that share its first segments.
    static constexpr std::size_t INDEXED_SEGMENTS = 2;
    std::array<std::map<std::string, std::vector<std::size_t>, std::less<>>, INDEXED_SEGMENTS + 1>
        m_routes_by_prefix;
    // Every folder that begins a pattern ("/", "/api/", "/api/hooks/"), and whether each route under
    // it is open.
    std::map<std::string, bool, std::less<>> m_open_folders;
    http::Handler m_fallback;
    std::size_t m_fallback_body_limit = http::DEFAULT_BODY_LIMIT;
    RouteRules m_fallback_rules;
    std::vector<std::unique_ptr<http::Layer const>> m_layers;
};

// The router as the server's service: admit() for the head, respond() for the admitted request.
http::Service make_service(std::shared_ptr<Router const> router);

} // namespace qlm::server
