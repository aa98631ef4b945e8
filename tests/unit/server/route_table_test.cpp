/*
 * Checks the node's real route table in two ways: through the built router, and line by line as
 * data. The fixture sends hand-made requests to build_router's result, where the peer address
 * decides whether a key is asked for, and compares status, headers, body limit and the change
 * counter. Other tests walk route_entries and holder_route_entries to hold the lines to rules that
 * later additions must keep, including a fixed count of open routes. LimitServer then puts the
 * table's limits on a real socket behind handlers that just count bytes.
 */
#include "server/route_table.hpp"

#include "core/config/data_dir.hpp"
#include "core/http/http_client.hpp"
#include "core/live/live.hpp"
#include "server/http/body.hpp"
#include "server/http/listener.hpp"
#include "server/http/server.hpp"
#include "server/middleware/access_key.hpp"
#include "server/middleware/change_tracking.hpp"
#include "server/route_pattern.hpp"

#include "tests/support/data_dir.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qlm::api {
namespace {

using test_support::TempDir;

class NodeRouterTest : public ::testing::Test {
protected:
    // A fresh engine and data folder for each test; the port is set before the router is built and
    // matches the Host header that call sends.
    void SetUp() override
    {
        auto engine = QLM_MUST(engine::create(test_support::data_paths_at(m_dir.path() / "data")));
        engine::set_port(*engine, 7788);
        m_router = QLM_MUST(build_router(std::make_shared<EngineHolder>(engine, nullptr)));
    }

    // The request as the server would hand it over from that peer.
    server::http::Response call(char const* method, char const* path, char const* peer = "127.0.0.1")
    {
        // No socket is involved: the peer is whatever the test claims, and no access key is sent,
        // so the address decides who is let in without one.
        server::http::Request request {.method = method, .path = path};
        request.headers.add("Host", "127.0.0.1:7788");
        request.peer = {.address = peer, .port = 50000};
        return m_router->handle(request);
    }

    TempDir m_dir;
    std::shared_ptr<server::Router const> m_router;
};

TEST_F(NodeRouterTest, LayersRoutesAndFallbackTogether)
{
    struct Case {
        char const* method;
        char const* path;
        char const* peer;
        int status;
        // Empty when the answer must carry no content-type header, as for the 405s.
        std::optional<std::string> content_type;
    };
    Case const cases[] = {
        {"GET", "/api/changes", "127.0.0.1", 200, "application/json"},
        {"HEAD", "/api/changes", "127.0.0.1", 200, "application/json"},
        {"GET", "/api/changes", "127.0.0.5", 200, "application/json"},
        {"GET", "/api/changes", "::1", 200, "application/json"},
        // A node bound to "::" sees a caller of 127.0.0.1 so.
        {"GET", "/api/changes", "::ffff:127.0.0.1", 200, "application/json"},
        {"GET", "/api/changes", "::ffff:192.168.1.30", 401, "application/json"},
        {"GET", "/api/changes", "192.168.1.30", 401, "application/json"},
        // Another computer's OPTIONS is answered by CORS before the key is asked for.
        {"OPTIONS", "/api/changes", "192.168.1.30", 200, std::nullopt},
        {"GET", "/", "192.168.1.30", 200, "text/html"},
        {"POST", "/api/changes", "127.0.0.1", 405, std::nullopt},
        {"POST", "/api/changes", "192.168.1.30", 401, "application/json"},
        {"POST", "/api/changes/", "127.0.0.1", 404, "application/json"},
        {"GET", "/api/no-such-path", "127.0.0.1", 404, "application/json"},
        {"POST", "/settings/agents", "127.0.0.1", 200, "text/html"},
        // The MCP endpoint asks every caller for its key itself, this computer too.
        {"POST", "/mcp", "127.0.0.1", 401, "application/json"},
        {"POST", "/mcp", "192.168.1.30", 401, "application/json"},
        {"GET", "/mcp", "127.0.0.1", 405, std::nullopt},
        // Google's redirect comes back through the person's browser, with no key.
        {"GET", "/api/oauth/google/callback", "192.168.1.30", 200, "text/html; charset=utf-8"},
    };
    // Read once before the calls, so one comparison after the loop covers them all.
    auto const stamp = live::change_stamp();
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " from " + c.peer);
        auto response = call(c.method, c.path, c.peer);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers.get("content-type"), c.content_type);
        // Asked of refusals too: a browser page from another origin can read a 401 or 404 only
        // with this header.
        EXPECT_EQ(response.headers.get("access-control-allow-origin"), "*");
    }
    // None of these is a change: 401, 404, 405, reads and the page never count.
    EXPECT_EQ(live::change_stamp(), stamp);
    // HEAD appears beside GET because the router answers it with the GET route.
    EXPECT_EQ(call("POST", "/api/changes").headers.get("allow"), "GET,HEAD");
    EXPECT_EQ(call("GET", "/mcp").headers.get("allow"), "POST");
    EXPECT_EQ(call("POST", "/mcp", "192.168.1.30").headers.get("www-authenticate"), "Bearer");
    // The body carries the same counter as live::change_stamp: with a stamp of 7 it is
    // {"stamp":7}.
    EXPECT_EQ(call("GET", "/api/changes").body, R"({"stamp":)" + std::to_string(stamp) + "}");
}

// What a 2xx answer to the call does to the change counter, as the layer decides.
std::string change_of(server::Router const& router, std::string_view method, std::string_view path)
{
    auto const changes = router.rules(path).changes;
    // The status is fixed at 200, so the method and the route's rule decide alone. A read ends as
    // "none" even on a syncing route: GET /api/sessions gives "none", POST gives "syncs".
    if (!server::middleware::is_change(method, 200, changes))
        return "none";
    return changes == server::middleware::Changes::Syncs ? "syncs" : "counts";
}

// Each decision of the table on real paths, those no route takes among them.
TEST_F(NodeRouterTest, EachPathsBodyLimitKeyAndChange)
{
    constexpr std::size_t DEFAULT = server::http::DEFAULT_BODY_LIMIT;
    // This is 64 MiB, and PICTURE below is 8 MiB; in the rows 9'437'184 is 9 MiB, 33'554'432 is 32
    // MiB and 100'663'296 is 96 MiB.
    constexpr std::size_t LARGE = 67'108'864;
    constexpr std::size_t PICTURE = 8'388'608;
    struct Case {
        char const* method;
        char const* path;
        std::size_t limit;
        // Whether a caller from another computer is refused with the access check's own text.
        bool key;
        // "-" marks a path that no route takes; the second loop checks it for a 404 instead.
        char const* change;
    };
    // The limit belongs to the path and not to the method, so GET on a session's files carries the
    // 64 MiB of the upload. A path without a route gets the fallback's limit of 0 and may still
    // ask for a key: "/api/hooks/a/b" lies under open routes and does not, while "/api/hooks"
    // does.
    Case const cases[] = {
        {"POST", "/api/sessions", DEFAULT, true, "syncs"},
        {"GET", "/api/sessions", DEFAULT, true, "none"},
        {"HEAD", "/api/sessions", DEFAULT, true, "none"},
        {"POST", "/api/sessions/s1/send", DEFAULT, true, "syncs"},
        {"POST", "/api/sessions/s1/files", LARGE, true, "syncs"},
        {"GET", "/api/sessions/s1/files", LARGE, true, "none"},
        {"GET", "/api/sessions/s1/live", DEFAULT, true, "none"},
        {"DELETE", "/api/sessions/s1", DEFAULT, true, "syncs"},
        {"PUT", "/api/agents/a", DEFAULT, true, "syncs"},
        {"POST", "/api/agents/a/avatar", PICTURE, true, "syncs"},
        {"POST", "/api/agents/import-team", DEFAULT, true, "syncs"},
        {"POST", "/api/agents/a/projects/p/delete", DEFAULT, true, "syncs"},
        {"POST", "/api/trash/t1/restore", DEFAULT, true, "syncs"},
        {"POST", "/api/account/login", DEFAULT, true, "counts"},
        {"POST", "/api/account/logout", DEFAULT, true, "counts"},
        {"POST", "/api/account/support", 9'437'184, true, "counts"},
        {"POST", "/api/me/avatar", PICTURE, true, "counts"},
        {"DELETE", "/api/me/avatar", PICTURE, true, "counts"},
        {"POST", "/api/defaults", DEFAULT, true, "counts"},
        {"DELETE", "/api/skills/s1", DEFAULT, true, "counts"},
        {"POST", "/api/providers/p1/test", DEFAULT, true, "none"},
        {"POST", "/api/providers/test", DEFAULT, true, "none"},
        {"POST", "/api/email/e1/test", DEFAULT, true, "none"},
        {"POST", "/api/media/cloud/test", DEFAULT, true, "none"},
        {"POST", "/api/media/try", LARGE, true, "none"},
        {"POST", "/api/media/make", LARGE, true, "none"},
        {"POST", "/api/media/config", DEFAULT, true, "counts"},
        {"POST", "/api/speech/transcribe", 33'554'432, true, "counts"},
        {"POST", "/api/serve/v1/chat/completions", 33'554'432, true, "none"},
        {"PATCH", "/api/via/laptop/api/sessions", LARGE, true, "none"},
        {"POST", "/api/sync/now", DEFAULT, true, "none"},
        {"PUT", "/api/sync/peers/x", DEFAULT, true, "none"},
        {"POST", "/api/sync/peer/push", 100'663'296, false, "none"},
        {"POST", "/api/sync/peer/pull", DEFAULT, false, "none"},
        {"GET", "/api/sync/peer/push", 100'663'296, false, "none"},
        {"POST", "/api/auth/keys", DEFAULT, true, "none"},
        {"GET", "/api/auth/check", DEFAULT, true, "none"},
        {"POST", "/api/hooks/abc", DEFAULT, false, "none"},
        {"GET", "/api/hooks/abc", DEFAULT, false, "none"},
        {"GET", "/api/oauth/google/callback", 0, false, "none"},
        {"POST", "/api/oauth/google/config", DEFAULT, true, "counts"},
        {"POST", "/api/phone/events", DEFAULT, false, "none"},
        {"POST", "/api/phone/sms", DEFAULT, true, "counts"},
        {"POST", "/api/changes", DEFAULT, true, "none"},
        {"POST", "/mcp", DEFAULT, false, "none"},
        {"GET", "/mcp", DEFAULT, false, "none"},
        // The web files, and the paths no route takes.
        {"GET", "/", 0, false, "none"},
        {"GET", "/app.js", 0, false, "none"},
        {"POST", "/settings/agents", 0, false, "none"},
        {"GET", "/api/no-such-path", 0, true, "-"},
        {"GET", "/api/projects", 0, true, "-"},
        {"POST", "/api/hooks", 0, true, "-"},
        {"POST", "/api/hooks/", 0, false, "-"},
        {"POST", "/api/hooks/a/b", 0, false, "-"},
        {"POST", "/api/sync/peer/other", 0, false, "-"},
        {"POST", "/api/sync/peerage", 0, true, "-"},
        {"POST", "/api/phone/events/", 0, true, "-"},
        {"GET", "/api/oauth/google/callback/x", 0, true, "-"},
        {"POST", "/api/sessionsx", 0, true, "-"},
        {"POST", "/api/changes/", 0, true, "-"},
        {"GET", "/mcp/x", 0, false, "none"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        server::http::Request head {.method = c.method, .path = c.path};
        // A caller that is not this computer, since a loopback peer is let through without a key
        // and would hide the key column.
        head.headers.add("Host", "192.168.1.20:7788");
        head.peer = {.address = "192.168.1.30", .port = 50000};
        auto const admission = m_router->admit(head);
        EXPECT_EQ(admission.body_limit, c.limit);
        // The text is searched for, and not the mere presence of a refusal, because an open route
        // can refuse on the head for its own reason: POST /mcp answers 401 without this phrase.
        bool const asked_for_key
            = admission.refusal && admission.refusal->body.find("access key required") != std::string::npos;
        EXPECT_EQ(asked_for_key, c.key);
        // A path no route takes answers 404 whatever a layer decides of it (below).
        if (std::string_view(c.change) != "-") {
            EXPECT_EQ(change_of(*m_router, c.method, c.path), c.change);
        }
    }
    // What the paths no route takes answer through every layer: 404, never counted.
    auto const stamp = live::change_stamp();
    for (auto const& c : cases) {
        if (std::string_view(c.change) != "-")
            continue;
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // Called from the default loopback peer, so that the access check does not answer 401
        // before the 404 can show.
        EXPECT_EQ(call(c.method, c.path).status, 404);
    }
    EXPECT_EQ(live::change_stamp(), stamp);
}

// A path the pattern matches: each parameter a word, the rest two segments.
std::string path_of(std::string_view pattern)
{
    std::string path;
    auto const parsed = QLM_MUST(server::parse_pattern(pattern));
    for (auto const& segment : parsed.segments) {
        path += '/';
        if (segment.kind == server::SegmentKind::Literal)
            path += parsed.text_of(segment);
        else if (segment.kind == server::SegmentKind::Param)
            path += "p1";
        else
            path += "a/b";
    }
    return path;
}

std::size_t limit_of(std::string_view pattern)
{
    // The first line with the pattern answers for all that share it, which holds because
    // EachLineHoldsForItsPath compares each of them with the router's one limit for the path.
    for (auto const& route : route_entries()) {
        if (route.pattern == pattern)
            return route.body_limit.value_or(server::http::DEFAULT_BODY_LIMIT);
    }
    // A misspelt or removed pattern fails the test here; the 0 just lets the caller go on.
    ADD_FAILURE() << "no route " << pattern;
    return 0;
}

// The router serves each line's limit and rules at a path of its pattern, whatever the precedence
// of the routes beside it.
TEST_F(NodeRouterTest, EachLineHoldsForItsPath)
{
    // Generic, so that one check serves the entries of both lists. It asks by path, so a line
    // fails when another route takes the path made from its pattern and differs in limit or rules.
    auto const check = [&](auto const& route) {
        auto const path = path_of(route.pattern);
        SCOPED_TRACE(std::string(route.pattern) + " at " + path);
        EXPECT_EQ(m_router->body_limit(path), route.body_limit.value_or(server::http::DEFAULT_BODY_LIMIT));
        EXPECT_EQ(m_router->rules(path).access, route.access);
        EXPECT_EQ(m_router->rules(path).changes, route.changes);
        // The default is written DEFAULT.
        EXPECT_NE(route.body_limit, server::http::DEFAULT_BODY_LIMIT);
    };
    for (auto const& route : route_entries())
        check(route);
    for (auto const& route : holder_route_entries())
        check(route);
    // Above the handlers' own limits, so that their own texts answer.
    EXPECT_GT(limit_of("/api/sessions/:id/files"), 52'428'800u);
    // 5'242'880 is 5 MiB and the router allows 8 MiB, so a 6 MiB picture gets past it to the
    // handler.
    EXPECT_GT(limit_of("/api/me/avatar"), 5'242'880u);
    EXPECT_GT(limit_of("/api/agents/:slug/avatar"), 5'242'880u);
    EXPECT_GE(limit_of("/api/sync/peer/push"), 96u * 1024 * 1024);
}

// A route that a caller without an access key reaches refuses such a caller on the head, so that
// no body of theirs is read first; one that reads no body reads none.
TEST(RouteTable, RoutesOpenWithoutAKeyJudgeTheHeadOrReadNoBody)
{
    std::size_t open = 0;
    for (auto const& route : route_entries()) {
        if (route.access == server::middleware::Access::Key)
            continue;
        SCOPED_TRACE(route.pattern);
        // Counted so that a newly opened route changes the total below, even when it passes the
        // two checks here.
        ++open;
        // An explicit 0 is required: a line without a limit holds no value, which compares unequal
        // to 0 and would mean the default limit.
        if (route.method == server::Method::Get)
            EXPECT_EQ(route.body_limit, 0u);
        else
            EXPECT_NE(route.head_check, nullptr);
    }
    // The peer routes, hooks, phone events, the Google callback and /mcp.
    EXPECT_EQ(open, 7u);
    for (auto const& route : holder_route_entries())
        EXPECT_EQ(route.access, server::middleware::Access::Key) << route.pattern;
    // Outside /api/ the access check asks no key, so no line there may say it does.
    for (auto const& route : route_entries()) {
        if (!route.pattern.starts_with("/api/")) {
            EXPECT_EQ(route.access, server::middleware::Access::Open) << route.pattern;
        }
    }
}

// Every limit of the table on a real socket: a body of exactly the limit reaches the handler, one
// byte more is refused with 413 before it.
struct LimitServer {
    LimitServer()
    {
        // Takes the real paths and limits, with a handler that answers the number of bytes it got.
        // No layers and no head checks are added, so neither a key nor a check gets in the way of
        // the limit.
        auto router = std::make_shared<server::Router>();
        auto const size_of_body = [](server::http::Request& request) {
            auto body = raw_body(request);
            if (!body)
                return std::move(body).error();
            return server::http::Response::plain_text(200, std::to_string(body->size()));
        };
        // Added by hand because the loop below takes just the lines that set a limit, and this
        // path is there to test the default.
        QLM_MUST(router->add(server::Method::Post, "/api/sessions", size_of_body));
        for (auto const& route : route_entries()) {
            if (route.body_limit)
                QLM_MUST(router->add(route.method, route.pattern, size_of_body, route.body_limit));
        }
        // Port 0 lets the system pick a free port, which post reads back from the server.
        auto listener = QLM_MUST(server::http::Listener::bind("127.0.0.1", 0));
        server = QLM_MUST(server::http::Server::start(std::move(listener), server::make_service(router)));
    }

    http::Response post(std::string_view path, std::size_t size) const
    {
        http::Request request {.method = "POST",
            .url = fmt::format("http://127.0.0.1:{}{}", server->port(), path),
            .body = std::string(size, 'x')};
        request.options
            = {.connect_timeout = std::chrono::seconds(10), .total_timeout = std::chrono::seconds(120)};
        auto response = http::send(request);
        EXPECT_TRUE(response) << response.error().full_text();
        return response ? *response : http::Response {};
    }

    void check(std::string_view path, std::size_t limit) const
    {
        SCOPED_TRACE(path);
        // For 9'437'184 the answer is 200 with the body "9437184"; one byte more, 9'437'185, gives
        // 413. The path needs a route that takes POST, since post sends no other method.
        auto within = post(path, limit);
        EXPECT_EQ(within.status, 200);
        EXPECT_EQ(within.body, std::to_string(limit));
        auto over = post(path, limit + 1);
        EXPECT_EQ(over.status, 413);
        EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
    }

    std::unique_ptr<server::http::Server> server;
};

TEST(BodyLimits, DefaultAndSupportAtTheExactByte)
{
    LimitServer const node;
    node.check("/api/sessions", server::http::DEFAULT_BODY_LIMIT);
    node.check("/api/account/support", 9'437'184);
    node.check("/api/me/avatar", limit_of("/api/me/avatar"));
}

TEST(BodyLimits, SlowLargeLimitsAtTheExactByte)
{
    // The four limits add up to 256 MiB and each is sent twice, so about 512 MiB cross the
    // loopback connection; the total timeout of 120 seconds in post applies to each request alone.
    LimitServer const node;
    node.check("/api/serve/v1/chat/completions", 33'554'432);
    node.check("/api/via/laptop/api/sessions", 67'108'864);
    node.check("/api/sessions/s1/files", limit_of("/api/sessions/:id/files"));
    node.check("/api/sync/peer/push", 100'663'296);
}

} // namespace
} // namespace qlm::api
