/*
 * Exercises Router on small tables of its own: matching, 405 and fallback, body limits, access and
 * change rules, and the order of layers. A request passes in two steps, first admit on the head,
 * which yields the body limit and perhaps a refusal, then handle through the layers to the
 * handler. Router::handle does both, while the service from make_service keeps them apart for the
 * server. The handlers and layers write their names into bodies, headers or a shared trace, so the
 * tests can read back who ran and in what order.
 */
#include "server/router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qlm::server {
namespace {

using ::testing::ElementsAre;

// A handler that answers with its name and the parameters it was given.
http::Handler named(std::string name)
{
    // The name is captured by value because the handler lives on in the router after this call has
    // returned.
    return [name](http::Request& request) {
        std::string body = name;
        for (auto const& param : request.params)
            body += " " + param.name + "=" + param.value;
        // An unusual method is appended, so a test can see that the handler runs with the
        // request's own method: HEAD on /api/changes gives "get_changes (HEAD)" although the GET
        // route answers.
        if (request.method != "GET" && request.method != "POST" && request.method != "PUT"
            && request.method != "DELETE")
            body += " (" + request.method + ")";
        return http::Response::plain_text(200, body);
    };
}

struct Row {
    Method method;
    char const* pattern;
    char const* handler;
    std::optional<std::size_t> limit = std::nullopt;
};

// A part of the node's table, with the literal paths that stand beside parameter paths.
std::vector<Row> const TABLE = {
    {Method::Get, "/api/agents", "get_agents"},
    {Method::Post, "/api/agents", "post_agents"},
    {Method::Get, "/api/agents/:slug", "get_agents_one"},
    {Method::Put, "/api/agents/:slug", "put_agents"},
    {Method::Get, "/api/agents/:slug/projects/:proj", "get_agents_projects_one"},
    {Method::Post, "/api/agents/import-team", "post_agents_import_team"},
    {Method::Post, "/api/agents/import-team/scan", "post_agents_import_team_scan"},
    {Method::Post, "/api/account/support", "post_account_support", 9'437'184},
    {Method::Get, "/api/changes", "get_changes"},
    {Method::Post, "/api/providers", "post_providers"},
    {Method::Delete, "/api/providers/:id", "delete_providers"},
    {Method::Post, "/api/providers/:id/test", "post_providers_one_test"},
    {Method::Post, "/api/providers/test", "post_providers_test"},
    {Method::Post, "/api/serve/v1/chat/completions", "post_serve_v1_chat_completions", 33'554'432},
    {Method::Get, "/api/sessions", "get_sessions"},
    {Method::Post, "/api/sessions", "post_sessions"},
    {Method::Get, "/api/sessions/:id", "get_sessions_one"},
    {Method::Delete, "/api/sessions/:id", "delete_sessions"},
    {Method::Get, "/api/sessions/:id/files", "get_sessions_files"},
    {Method::Post, "/api/sessions/:id/files", "post_sessions_files"},
    {Method::Get, "/api/sessions/:id/files/:name", "get_sessions_files_one"},
    {Method::Get, "/api/skills", "get_skills"},
    {Method::Post, "/api/skills", "post_skills"},
    {Method::Get, "/api/skills/:name", "get_skills_one"},
    {Method::Delete, "/api/skills/:name", "delete_skills"},
    {Method::Post, "/api/skills/import", "post_skills_import"},
    {Method::Delete, "/api/training/dataset/:name", "delete_training_dataset"},
    {Method::Post, "/api/training/dataset/import", "post_training_dataset_import"},
    {Method::Any, "/api/via/:node/*rest", "any_via", 67'108'864},
    {Method::Post, "/mcp", "mcp"},
};

Router table_router()
{
    Router router;
    // EXPECT and not ASSERT, since a fatal ASSERT works only in a function that returns void. A
    // row that is refused is reported with its pattern.
    for (auto const& row : TABLE)
        EXPECT_TRUE(router.add(row.method, row.pattern, named(row.handler), row.limit)) << row.pattern;
    // This fallback answers 200, so in tests with this router an unmatched path shows as
    // "fallback" and not as a 404.
    router.set_fallback(named("fallback"));
    return router;
}

http::Response call(Router const& router, std::string method, std::string path)
{
    // A named local is needed because handle takes the request by mutable reference and writes the
    // path parameters into it.
    http::Request request {.method = std::move(method), .path = std::move(path)};
    return router.handle(request);
}

TEST(Router, MatchesMethodsParametersAndTheFallback)
{
    struct Case {
        char const* name;
        char const* method;
        char const* path;
        int status;
        // The handler's answer, or the Allow header of a 405.
        char const* answer;
    };
    // The path picks the route before the method is looked at: GET /api/skills/import is a 405
    // from the literal, even though /api/skills/:name has a GET. A literal that leads nowhere
    // deeper is given up for the parameter, as with import-team/projects/p. Decoding happens after
    // the split into segments, so a%2Fb stays one parameter; in 100%25%2 the %25 becomes a percent
    // sign and the incomplete %2 stays as it is, giving 100%%2.
    Case const cases[] = {
        {"literal route", "GET", "/api/sessions", 200, "get_sessions"},
        {"second method of a route", "POST", "/api/sessions", 200, "post_sessions"},
        {"parameter", "GET", "/api/skills/my-skill", 200, "get_skills_one name=my-skill"},
        {"two parameters", "GET", "/api/agents/bob/projects/p1", 200,
            "get_agents_projects_one slug=bob proj=p1"},
        {"literal beside a parameter", "POST", "/api/providers/test", 200, "post_providers_test"},
        {"parameter beside that literal", "POST", "/api/providers/abc/test", 200,
            "post_providers_one_test id=abc"},
        {"literal wins and has no GET", "GET", "/api/skills/import", 405, "POST"},
        {"literal wins and has no DELETE", "DELETE", "/api/skills/import", 405, "POST"},
        {"provider test has no DELETE", "DELETE", "/api/providers/test", 405, "POST"},
        {"dataset import has no DELETE", "DELETE", "/api/training/dataset/import", 405, "POST"},
        {"import-team has no GET", "GET", "/api/agents/import-team", 405, "POST"},
        {"a literal deeper down", "POST", "/api/agents/import-team/scan", 200,
            "post_agents_import_team_scan"},
        {"a literal that fails deeper gives way to the parameter", "GET",
            "/api/agents/import-team/projects/p", 200, "get_agents_projects_one slug=import-team proj=p"},
        {"parameter elsewhere still matches", "DELETE", "/api/training/dataset/old", 200,
            "delete_training_dataset name=old"},
        {"405 lists methods in order with HEAD after GET", "PATCH", "/api/sessions", 405, "GET,HEAD,POST"},
        {"405 of a parameter route", "POST", "/api/sessions/s1", 405, "GET,HEAD,DELETE"},
        {"405 without a GET", "GET", "/mcp", 405, "POST"},
        {"methods are case-sensitive", "get", "/api/sessions", 405, "GET,HEAD,POST"},
        {"OPTIONS without the CORS layer", "OPTIONS", "/api/sessions", 405, "GET,HEAD,POST"},
        {"HEAD runs GET", "HEAD", "/api/changes", 200, "get_changes (HEAD)"},
        {"HEAD on a parameter route", "HEAD", "/api/sessions/s1", 200, "get_sessions_one id=s1 (HEAD)"},
        {"HEAD where there is no GET", "HEAD", "/api/skills/import", 405, "POST"},
        {"any method on the proxy", "PATCH", "/api/via/laptop/x", 200, "any_via node=laptop rest=x (PATCH)"},
        {"proxy rest keeps its slashes", "GET", "/api/via/laptop/api/sessions/1", 200,
            "any_via node=laptop rest=api/sessions/1"},
        {"proxy rest starting with a slash", "GET", "/api/via/laptop//x", 200, "any_via node=laptop rest=/x"},
        {"proxy without a rest", "GET", "/api/via/laptop", 200, "fallback"},
        {"proxy with an empty rest", "GET", "/api/via/laptop/", 200, "fallback"},
        {"trailing slash", "POST", "/api/agents/", 200, "fallback"},
        {"trailing slash after a parameter", "GET", "/api/agents/bob/", 200, "fallback"},
        {"empty segment", "GET", "/api//agents", 200, "fallback"},
        {"unknown path under /api/", "GET", "/api/projects", 200, "fallback"},
        {"any method in the fallback", "DELETE", "/app.js", 200, "fallback"},
        {"literals are case-sensitive", "GET", "/API/sessions", 200, "fallback"},
        {"root", "GET", "/", 200, "fallback"},
        {"parameters are percent-decoded", "GET", "/api/sessions/a%20b/files/r%C3%A9sum%c3%a9.pdf", 200,
            "get_sessions_files_one id=a b name=r\xC3\xA9sum\xC3\xA9.pdf"},
        {"a stray percent stays", "GET", "/api/skills/100%25%2", 200, "get_skills_one name=100%%2"},
        {"an escaped slash stays inside its segment", "GET", "/api/skills/a%2Fb", 200,
            "get_skills_one name=a/b"},
        {"a parameter that is not UTF-8", "GET", "/api/sessions/%FF", 400,
            "Invalid URL: path parameter `id` is not valid UTF-8"},
    };
    auto const router = table_router();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = call(router, c.method, c.path);
        EXPECT_EQ(response.status, c.status);
        // A 405 comes from the router itself, with an empty body and Allow as its one header.
        // Other answers carry the text of the case and no Allow.
        if (c.status == 405) {
            EXPECT_EQ(response.headers.get("allow"), c.answer);
            EXPECT_EQ(response.body, "");
            EXPECT_EQ(response.headers.size(), 1u);
        } else {
            EXPECT_EQ(response.body, c.answer);
            EXPECT_FALSE(response.headers.contains("allow"));
        }
    }
}

TEST(Router, WithoutAFallbackUnmatchedPathsAre404)
{
    // The trailing slash makes this a different path, and with no fallback set the router answers
    // an empty 404 itself.
    Router router;
    ASSERT_TRUE(router.add(Method::Get, "/api/changes", named("get_changes")));
    auto response = call(router, "GET", "/api/changes/");
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "");
}

TEST(Router, BodyLimitsBelongToTheRoutePathMatches)
{
    struct Case {
        char const* path;
        std::size_t limit;
    };
    // The session files row sets no limit, so 2'097'152 also fixes the default at 2 MiB.
    // /api/via/laptop lacks the rest that its pattern needs, matches no route and gets the default
    // instead of 64 MiB.
    Case const cases[] = {
        {"/api/account/support", 9'437'184},
        {"/api/serve/v1/chat/completions", 33'554'432},
        {"/api/via/laptop/api/sessions", 67'108'864},
        {"/api/sessions/s1/files", 2'097'152},
        {"/api/sessions", http::DEFAULT_BODY_LIMIT},
        {"/api/via/laptop", http::DEFAULT_BODY_LIMIT},
        {"/nowhere", http::DEFAULT_BODY_LIMIT},
    };
    auto const router = table_router();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(router.body_limit(c.path), c.limit);
    }
}

TEST(Router, RefusesTablesItCouldNotServe)
{
    struct Case {
        char const* name;
        Method method;
        char const* pattern;
        std::optional<std::size_t> limit;
    };
    // The last three rows are well formed and fail against the routes added below. Another
    // parameter name is refused even for a new method, since the two patterns cover the same
    // paths; a second limit is refused because one path has one limit for all its methods.
    Case const cases[] = {
        {"no leading slash", Method::Get, "api/x", std::nullopt},
        {"empty segment", Method::Get, "/api//x", std::nullopt},
        {"trailing slash", Method::Get, "/api/x/", std::nullopt},
        {"parameter without a name", Method::Get, "/api/:", std::nullopt},
        {"rest without a name", Method::Get, "/api/*", std::nullopt},
        {"rest before the end", Method::Get, "/api/*rest/x", std::nullopt},
        {"a name twice", Method::Get, "/api/:id/x/:id", std::nullopt},
        {"a method twice", Method::Get, "/api/skills", std::nullopt},
        {"same paths, other parameter name", Method::Delete, "/api/skills/:slug", std::nullopt},
        {"a second limit", Method::Get, "/api/account/support", 1'000},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Router router;
        ASSERT_TRUE(router.add(Method::Get, "/api/skills", named("a")));
        ASSERT_TRUE(router.add(Method::Get, "/api/skills/:name", named("b")));
        ASSERT_TRUE(router.add(Method::Post, "/api/account/support", named("c"), 9'437'184));
        auto added = router.add(c.method, c.pattern, named("x"), c.limit);
        // Checked with ASSERT, because the next line reads the error, which is there only after a
        // failure.
        ASSERT_FALSE(added);
        EXPECT_TRUE(added.error().is(ErrorKind::InvalidInput));
    }
    // The same limit again, or none, is the route's own.
    Router router;
    ASSERT_TRUE(router.add(Method::Post, "/api/account/support", named("c"), 9'437'184));
    EXPECT_TRUE(router.add(Method::Get, "/api/account/support", named("d"), 9'437'184));
    // Adding without a limit neither conflicts with the stored one nor resets it to the default.
    EXPECT_TRUE(router.add(Method::Put, "/api/account/support", named("e")));
    EXPECT_EQ(router.body_limit("/api/account/support"), 9'437'184u);
}

TEST(Router, RulesAreTheRoutesAndThePathsBesideIt)
{
    using enum middleware::Access;
    using enum middleware::Changes;
    Router router;
    // The last argument holds the access and the change rule, and the empty braces before it stand
    // for no head check.
    ASSERT_TRUE(router.add(Method::Post, "/api/hooks/:id", named("a"), std::nullopt, {}, {Open, Quiet}));
    ASSERT_TRUE(router.add(Method::Get, "/api/hooks/:id", named("b"), std::nullopt, {}, {Open, Quiet}));
    ASSERT_TRUE(router.add(Method::Post, "/api/phone/events", named("c"), std::nullopt, {}, {Open, Quiet}));
    ASSERT_TRUE(router.add(Method::Post, "/api/phone/sms", named("d"), std::nullopt, {}, {Key, Counts}));
    // Rules belong to the path and not to the method, so a DELETE that asks for a key clashes with
    // the open POST and GET.
    EXPECT_FALSE(router.add(Method::Delete, "/api/hooks/:id", named("e"), std::nullopt, {}, {Key, Quiet}))
        << "one route, two sets of rules";
    router.set_fallback(named("web"), 0, {Key, Quiet});
    struct Case {
        char const* path;
        middleware::Access access;
        middleware::Changes changes;
    };
    // Under /api/phone/ one route is open and one asks for a key, so "/api/phone/other" keeps the
    // fallback's Key; both routes under /api/hooks/ are open, so the paths below it are open too.
    // "/api/hooks" without the slash lies outside that group.
    Case const cases[] = {
        {"/api/hooks/x", Open, Quiet},
        {"/api/phone/sms", Key, Counts},
        // Paths no route takes: the fallback's, open only where all the routes beside are.
        {"/api/hooks/", Open, Quiet},
        {"/api/hooks/x/y", Open, Quiet},
        {"/api/hooks", Key, Quiet},
        {"/api/phone/events/", Key, Quiet},
        {"/api/phone/other", Key, Quiet},
        {"/other", Key, Quiet},
        {"", Key, Quiet},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(router.rules(c.path).access, c.access);
        EXPECT_EQ(router.rules(c.path).changes, c.changes);
    }
}

// Writes where it stood in the onion into a shared trace.
class Tracing final : public http::Layer {
public:
    Tracing(std::string name, std::shared_ptr<std::vector<std::string>> trace)
        : m_name(std::move(name))
        , m_trace(std::move(trace))
    {
    }

    // The status is written after next returns, so the trace shows the way in and the way out, and
    // the answer each layer got from inside.
    http::Response handle(http::Request& request, http::Next const& next) const override
    {
        m_trace->push_back(m_name + " in");
        auto response = next(request);
        m_trace->push_back(m_name + " out " + std::to_string(response.status));
        return response;
    }

private:
    std::string m_name;
    // Shared with the test, which reads it while the router holds the layer; the const handle can
    // still write through the pointer.
    std::shared_ptr<std::vector<std::string>> m_trace;
};

// Answers requests for /blocked itself, before anything inward sees them.
class Refusing final : public http::Layer {
public:
    http::Response handle(http::Request& request, http::Next const& next) const override
    {
        if (request.path == "/blocked")
            return http::Response::empty(401);
        return next(request);
    }
};

TEST(Router, LayersWrapRoutesTheir405AndTheFallbackLastAddedOutermost)
{
    auto trace = std::make_shared<std::vector<std::string>>();
    Router router;
    ASSERT_TRUE(router.add(Method::Post, "/api/sessions", [trace](http::Request&) {
        trace->push_back("handler");
        return http::Response::empty(201);
    }));
    router.set_fallback([trace](http::Request&) {
        trace->push_back("fallback");
        return http::Response::empty(200);
    });
    // The order of these calls sets the nesting: "changes" is innermost, Refusing in the middle
    // and "cors" outermost. Swapping them changes the traces expected below.
    router.add_layer<Tracing>("changes", trace);
    router.add_layer<Refusing>();
    router.add_layer<Tracing>("cors", trace);

    call(router, "POST", "/api/sessions");
    EXPECT_THAT(*trace, ElementsAre("cors in", "changes in", "handler", "changes out 201", "cors out 201"));

    trace->clear();
    // The route has no GET, so the router makes the 405 inside the layers and both see it go out;
    // neither the handler nor the fallback runs.
    call(router, "GET", "/api/sessions");
    EXPECT_THAT(*trace, ElementsAre("cors in", "changes in", "changes out 405", "cors out 405"));

    trace->clear();
    call(router, "GET", "/settings");
    EXPECT_THAT(*trace, ElementsAre("cors in", "changes in", "fallback", "changes out 200", "cors out 200"));

    // A refusal in the middle is never seen by the layers inside it.
    trace->clear();
    call(router, "POST", "/blocked");
    EXPECT_THAT(*trace, ElementsAre("cors in", "cors out 401"));

    // dispatch() is the part inside every layer.
    trace->clear();
    http::Request request {.method = "POST", .path = "/api/sessions"};
    EXPECT_EQ(router.dispatch(request).status, 201);
    EXPECT_THAT(*trace, ElementsAre("handler"));
}

TEST(Router, ServesAsTheServersService)
{
    auto router = std::make_shared<Router>(table_router());
    auto const service = make_service(router);
    // The service's admit reports the limit of the route that the head matches; "/" matches none
    // and gets the default, as this fallback was set without a limit.
    EXPECT_EQ(service.admit({.method = "POST", .path = "/api/account/support"}).body_limit, 9'437'184u);
    EXPECT_EQ(service.admit({.method = "GET", .path = "/"}).body_limit, http::DEFAULT_BODY_LIMIT);
    http::Request request {.method = "GET", .path = "/api/agents/ann"};
    EXPECT_EQ(service.handle(request).body, "get_agents_one slug=ann");
    // The parameter stays in the caller's request after the answer, here slug with the value ann.
    EXPECT_EQ(request.params.size(), 1u);
}

// Refuses heads for /blocked on their own, and writes each pass it sees into a shared trace.
class Gate final : public http::Layer {
public:
    // The name also steers behaviour: just the gate called "access" refuses, so one class can play
    // all the layers of a stack.
    Gate(std::string name, std::shared_ptr<std::vector<std::string>> trace)
        : m_name(std::move(name))
        , m_trace(std::move(trace))
    {
    }

    std::optional<http::Response> admit(http::Request const& head, http::AdmitNext const& next) const override
    {
        // Written before next is asked, so the trace lists the gates from the outside in, up to
        // the one that refused.
        m_trace->push_back(m_name + " admit");
        if (m_name == "access" && head.path == "/blocked")
            return http::Response::empty(401);
        // A refusal from further inside gets this gate's name on its way out. The gate that
        // refuses has returned already and does not sign its own.
        auto refusal = next(head);
        if (refusal)
            refusal->headers.add("x-seen-by", m_name);
        return refusal;
    }

    http::Response handle(http::Request& request, http::Next const& next) const override
    {
        m_trace->push_back(m_name + " handle");
        return next(request);
    }

private:
    std::string m_name;
    std::shared_ptr<std::vector<std::string>> m_trace;
};

TEST(Router, HeadsAreAdmittedBeforeTheLayersHandleTheRequest)
{
    auto trace = std::make_shared<std::vector<std::string>>();
    Router router;
    // The limit of 10 belongs to the route, so it is expected below even though a layer refuses
    // the request.
    ASSERT_TRUE(router.add(
        Method::Post, "/blocked",
        [trace](http::Request&) {
            trace->push_back("handler");
            return http::Response::empty(200);
        },
        10));
    router.add_layer<Gate>("changes", trace);
    router.add_layer<Gate>("access", trace);
    router.add_layer<Gate>("cors", trace);

    // The server's two passes: the head decides the limit and the refusal; the handler is not run.
    auto const service = make_service(std::make_shared<Router>(std::move(router)));
    // The access gate refuses before asking the next layer, so "changes admit" is missing from the
    // trace, and x-seen-by holds cors alone.
    auto admission = service.admit({.method = "POST", .path = "/blocked"});
    EXPECT_EQ(admission.body_limit, 10u);
    ASSERT_TRUE(admission.refusal);
    EXPECT_EQ(admission.refusal->status, 401);
    EXPECT_EQ(admission.refusal->headers.get("x-seen-by"), "cors") << "the outer layers see the refusal";
    EXPECT_THAT(*trace, ElementsAre("cors admit", "access admit"));

    // An admitted head: every layer admits it, and answering it asks none of them again.
    trace->clear();
    http::Request other {.method = "POST", .path = "/other"};
    EXPECT_FALSE(service.admit(other).refusal);
    // The service's handle does not admit again; it relies on the admit call before it. The path
    // has no route and no fallback is set, so the 404 is made inside the layers and they still
    // run.
    EXPECT_EQ(service.handle(other).status, 404);
    EXPECT_THAT(*trace,
        ElementsAre(
            "cors admit", "access admit", "changes admit", "cors handle", "access handle", "changes handle"));
}

// What a head check learned of the caller reaches the handler of the same request.
TEST(Router, TheKeyLabelAHeadCheckFoundReachesTheHandler)
{
    Router router;
    ASSERT_TRUE(router.add(
        Method::Post, "/mcp",
        [](http::Request& request) {
            return http::Response::plain_text(200, request.key_label.value_or("-"));
        },
        std::nullopt,
        [](http::Request const& head) -> std::optional<http::Response> {
            // The head is const here, yet the label can be set on it, and because the same request
            // object goes on to the handler, the handler finds it.
            head.key_label = "Desk";
            return std::nullopt;
        }));
    ASSERT_TRUE(router.add(Method::Post, "/other", [](http::Request& request) {
        return http::Response::plain_text(200, request.key_label.value_or("-"));
    }));
    http::Request checked {.method = "POST", .path = "/mcp"};
    EXPECT_EQ(router.handle(checked).body, "Desk");
    // This route has no head check, so nothing fills the label and the handler answers "-".
    http::Request unchecked {.method = "POST", .path = "/other"};
    EXPECT_EQ(router.handle(unchecked).body, "-");
}

TEST(Router, ARoutesHeadCheckIsAskedInsideEveryLayerWithItsParameters)
{
    auto trace = std::make_shared<std::vector<std::string>>();
    // Makes a check that records its name and the id it saw, so the trace tells the check of POST
    // from that of GET. An id of "closed" is refused, any other passes.
    auto const check = [trace](std::string name) -> HeadCheck {
        return [trace, name](http::Request const& head) -> std::optional<http::Response> {
            auto const id = head.param("id");
            trace->push_back(name + " " + std::string(id.value_or("-")));
            if (id == "closed")
                return http::Response::plain_text(401, "refused on its head");
            return std::nullopt;
        };
    };
    auto const handler = [trace](http::Request& request) {
        trace->push_back("handler " + std::string(request.param("id").value_or("-")));
        return http::Response::empty(200);
    };
    auto router = std::make_shared<Router>();
    // One path with three methods: a limit of 100 and a check for POST, a check without a limit
    // for GET, and neither for DELETE. The checks belong to the method, the limit to the path.
    ASSERT_TRUE(router->add(Method::Post, "/hooks/:id", handler, 100, check("post check")));
    ASSERT_TRUE(router->add(Method::Get, "/hooks/:id", handler, std::nullopt, check("get check")));
    ASSERT_TRUE(router->add(Method::Delete, "/hooks/:id", handler));
    router->add_layer<Gate>("access", trace);
    router->add_layer<Gate>("cors", trace);
    auto const service = make_service(router);

    struct Case {
        char const* name;
        char const* method;
        char const* path;
        // The length the head announces; when it is empty, the route's check is still asked.
        std::optional<std::uint64_t> declared;
        int refused; // 0: admitted
        std::vector<std::string> asked;
    };
    std::vector<std::string> const layers = {"cors admit", "access admit"};
    auto const then = [&](std::string asked) {
        auto all = layers;
        all.push_back(std::move(asked));
        return all;
    };
    // %73 is the letter s, so "clo%73ed" reaches the check as "closed". PUT is admitted, as the
    // 405 for a missing method is made later, when the request is handled. A declared length of
    // 100 equals the limit and is checked; 101 is over it, so the check is skipped and the head
    // passes.
    Case const cases[] = {
        {"refused", "POST", "/hooks/closed", 10, 401, then("post check closed")},
        {"admitted", "POST", "/hooks/open", 10, 0, then("post check open")},
        {"a parameter percent-decoded", "POST", "/hooks/clo%73ed", std::nullopt, 401,
            then("post check closed")},
        {"HEAD asks GET's check", "HEAD", "/hooks/closed", std::nullopt, 401, then("get check closed")},
        {"a method without a check", "DELETE", "/hooks/closed", std::nullopt, 0, layers},
        {"a method the route lacks", "PUT", "/hooks/closed", std::nullopt, 0, layers},
        {"a layer's refusal comes first", "POST", "/blocked", std::nullopt, 401, layers},
        {"a parameter that is not UTF-8", "POST", "/hooks/%FF", std::nullopt, 400, layers},
        {"a body of the limit", "POST", "/hooks/closed", 100, 401, then("post check closed")},
        // The route's reader refuses it: nothing of it is read to be checked.
        {"a body declared over the limit", "POST", "/hooks/closed", 101, 0, layers},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        trace->clear();
        auto const admission
            = service.admit({.method = c.method, .path = c.path, .declared_length = c.declared});
        EXPECT_EQ(admission.refusal ? admission.refusal->status : 0, c.refused);
        // Picks the refusals that came from a route's check. The row for "/blocked" is a 401 too,
        // but the access gate made it, without this body and without its own name in x-seen-by.
        if (c.refused == 401 && c.asked != layers) {
            EXPECT_EQ(admission.refusal->body, "refused on its head");
            // The names stand in the order in which the refusal passes the gates on its way out,
            // the inner one first.
            EXPECT_THAT(admission.refusal->headers.get_all("x-seen-by"), ElementsAre("access", "cors"))
                << "every layer sees the refusal";
        }
        EXPECT_EQ(*trace, c.asked);
    }
    EXPECT_EQ(service.admit({.method = "POST", .path = "/hooks/x"}).body_limit, 100u);

    // A request held whole is checked the same way, unless its body went past the limit.
    trace->clear();
    // Router::handle admits first and then runs the handle pass, unlike the service's handle.
    http::Request whole {.method = "POST", .path = "/hooks/closed"};
    EXPECT_EQ(router->handle(whole).status, 401);
    // With the flag set the check is not asked, so the request reaches the handler even though the
    // id is "closed"; this handler does not read the body and answers 200.
    http::Request over {.method = "POST", .path = "/hooks/closed", .body_over_limit = true};
    EXPECT_EQ(router->handle(over).status, 200);
    EXPECT_THAT(*trace,
        ElementsAre("cors admit", "access admit", "post check closed", "cors admit", "access admit",
            "cors handle", "access handle", "handler closed"));
}

TEST(Router, TheFallbackHasABodyLimitOfItsOwn)
{
    Router router;
    ASSERT_TRUE(router.add(Method::Post, "/api/sessions", named("post_sessions")));
    // The 0 covers paths without a route, also those under /api/, while a route added without a
    // limit keeps the default.
    router.set_fallback(named("fallback"), 0);
    EXPECT_EQ(router.body_limit("/"), 0u);
    EXPECT_EQ(router.body_limit("/api/unknown"), 0u);
    EXPECT_EQ(router.body_limit("/api/sessions"), http::DEFAULT_BODY_LIMIT);
    EXPECT_EQ(router.admit({.method = "POST", .path = "/app.js"}).body_limit, 0u);
}

} // namespace
} // namespace qlm::server
