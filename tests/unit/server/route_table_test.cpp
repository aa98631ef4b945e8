#include "server/route_table.hpp"

#include "core/config/data_dir.hpp"
#include "core/http/http_client.hpp"
#include "core/live/live.hpp"
#include "server/body_limits.hpp"
#include "server/http/body.hpp"
#include "server/http/listener.hpp"
#include "server/http/server.hpp"
#include "server/middleware/access_key.hpp"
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
    void SetUp() override
    {
        auto engine = QLM_MUST(engine::create(test_support::data_paths_at(m_dir.path() / "data")));
        engine::set_port(*engine, 7788);
        m_router = QLM_MUST(build_router(std::make_shared<EngineHolder>(engine, nullptr)));
    }

    // The request as the server would hand it over from that peer.
    server::http::Response call(char const* method, char const* path, char const* peer = "127.0.0.1")
    {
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
    auto const stamp = live::change_stamp();
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " from " + c.peer);
        auto response = call(c.method, c.path, c.peer);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers.get("content-type"), c.content_type);
        EXPECT_EQ(response.headers.get("access-control-allow-origin"), "*");
    }
    // None of these is a change: 401, 404, 405, reads and the page never count.
    EXPECT_EQ(live::change_stamp(), stamp);
    EXPECT_EQ(call("POST", "/api/changes").headers.get("allow"), "GET,HEAD");
    EXPECT_EQ(call("GET", "/mcp").headers.get("allow"), "POST");
    EXPECT_EQ(call("POST", "/mcp", "192.168.1.30").headers.get("www-authenticate"), "Bearer");
    EXPECT_EQ(call("GET", "/api/changes").body, R"({"stamp":)" + std::to_string(stamp) + "}");
}

TEST(BodyLimits, TableNamesRoutesTheRouterTakes)
{
    for (auto const& limit : server::BODY_LIMITS) {
        SCOPED_TRACE(limit.pattern);
        EXPECT_TRUE(server::parse_pattern(limit.pattern));
        EXPECT_NE(limit.bytes, server::http::DEFAULT_BODY_LIMIT);
        EXPECT_EQ(server::body_limit_for(limit.method, limit.pattern), limit.bytes);
    }
    EXPECT_EQ(server::body_limit_for(server::Method::Get, "/api/account/support"), std::nullopt);
    EXPECT_EQ(server::body_limit_for(server::Method::Post, "/api/sessions"), std::nullopt);
    // Above the handlers' own limits, so that their own texts answer.
    EXPECT_GT(*server::body_limit_for(server::Method::Post, "/api/sessions/:id/files"), 52'428'800u);
    EXPECT_GT(*server::body_limit_for(server::Method::Post, "/api/me/avatar"), 5'242'880u);
    EXPECT_GT(*server::body_limit_for(server::Method::Post, "/api/agents/:slug/avatar"), 5'242'880u);
    EXPECT_GE(*server::body_limit_for(server::Method::Post, "/api/sync/peer/push"), 96u * 1024 * 1024);
}

// A route that a caller without an access key reaches refuses such a caller on the head, so that
// no body of theirs is read first; one that reads no body reads none.
TEST(RouteTable, RoutesOpenWithoutAKeyJudgeTheHeadOrReadNoBody)
{
    std::size_t open = 0;
    for (auto const& route : route_entries()) {
        if (route.pattern.starts_with("/api/") && !server::middleware::is_open_path(route.pattern))
            continue;
        SCOPED_TRACE(route.pattern);
        ++open;
        if (route.method == server::Method::Get)
            EXPECT_EQ(server::body_limit_for(route.method, route.pattern), 0u);
        else
            EXPECT_NE(route.head_check, nullptr);
    }
    // The peer routes, hooks, phone events, the Google callback and /mcp.
    EXPECT_EQ(open, 7u);
    for (auto const& route : holder_route_entries())
        EXPECT_FALSE(server::middleware::is_open_path(route.pattern)) << route.pattern;
}

// Every limit of the table on a real socket: a body of exactly the limit reaches the handler, one
// byte more is refused with 413 before it.
struct LimitServer {
    LimitServer()
    {
        auto router = std::make_shared<server::Router>();
        auto const size_of_body = [](server::http::Request& request) {
            auto body = raw_body(request);
            if (!body)
                return std::move(body).error();
            return server::http::Response::plain_text(200, std::to_string(body->size()));
        };
        QLM_MUST(router->add(server::Method::Post, "/api/sessions", size_of_body));
        for (auto const& limit : server::BODY_LIMITS)
            QLM_MUST(router->add(limit.method, limit.pattern, size_of_body, limit.bytes));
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
    node.check("/api/me/avatar", *server::body_limit_for(server::Method::Post, "/api/me/avatar"));
}

TEST(BodyLimits, SlowLargeLimitsAtTheExactByte)
{
    LimitServer const node;
    node.check("/api/serve/v1/chat/completions", 33'554'432);
    node.check("/api/via/laptop/api/sessions", 67'108'864);
    node.check(
        "/api/sessions/s1/files", *server::body_limit_for(server::Method::Post, "/api/sessions/:id/files"));
    node.check("/api/sync/peer/push", 100'663'296);
}

} // namespace
} // namespace qlm::api
