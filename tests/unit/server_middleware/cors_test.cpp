#include "server/middleware/cors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlm::server::middleware {
namespace {

using ::testing::ElementsAre;

constexpr char const* VARY = "origin, access-control-request-method, access-control-request-headers";

std::vector<std::string> header_lines(http::Headers const& headers)
{
    std::vector<std::string> lines;
    for (auto const& header : headers)
        lines.push_back(header.name + ": " + header.value);
    return lines;
}

TEST(Cors, OptionsIsAnsweredHereWithoutGoingInward)
{
    Cors const cors;
    for (auto const* path : {"/api/sessions", "/anything", "/mcp"}) {
        SCOPED_TRACE(path);
        int inner_calls = 0;
        http::Request request {.method = "OPTIONS", .path = path};
        // Without any CORS request header, as a plain OPTIONS from another computer would come.
        auto response = cors.handle(request, [&](http::Request&) {
            ++inner_calls;
            return http::Response::empty(401);
        });
        EXPECT_EQ(inner_calls, 0);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "");
        EXPECT_THAT(header_lines(response.headers),
            ElementsAre("access-control-allow-origin: *", "access-control-allow-methods: *",
                "access-control-allow-headers: *", std::string("vary: ") + VARY));
    }
}

TEST(Cors, OtherAnswersGetTheHeadersAndKeepTheirOwn)
{
    Cors const cors;
    http::Request request {.method = "GET", .path = "/api/changes"};
    auto response = cors.handle(request, [](http::Request& inner) {
        EXPECT_EQ(inner.path, "/api/changes");
        return http::Response {
            .status = 404,
            .headers = {{"content-type", "text/plain"}, {"Access-Control-Allow-Origin", "https://x"},
                {"vary", "accept-encoding"}},
            .body = "missing",
        };
    });
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "missing");
    // allow-origin replaces the inner one; vary is added beside the inner one.
    EXPECT_THAT(header_lines(response.headers),
        ElementsAre("content-type: text/plain", "Access-Control-Allow-Origin: *", "vary: accept-encoding",
            "access-control-expose-headers: *", std::string("vary: ") + VARY));
    EXPECT_FALSE(response.headers.contains("access-control-allow-credentials"));
    EXPECT_FALSE(response.headers.contains("access-control-max-age"));
}

TEST(Cors, OptionsHeadsSkipTheInnerChecksAndRefusalsGetTheHeaders)
{
    Cors const cors;
    int inner_calls = 0;
    auto const refuse = [&](http::Request const&) -> std::optional<http::Response> {
        ++inner_calls;
        return http::Response::plain_text(401, "refused");
    };
    // An OPTIONS request from another computer is answered by the layer, never refused inside it.
    EXPECT_FALSE(cors.admit({.method = "OPTIONS", .path = "/api/sessions"}, refuse));
    EXPECT_EQ(inner_calls, 0);

    auto refusal = cors.admit({.method = "POST", .path = "/api/sessions"}, refuse);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(inner_calls, 1);
    EXPECT_EQ(refusal->status, 401);
    EXPECT_EQ(refusal->headers.get("access-control-allow-origin"), "*");
    EXPECT_EQ(refusal->headers.get("vary"), VARY);

    auto const pass = [](http::Request const&) -> std::optional<http::Response> { return std::nullopt; };
    EXPECT_FALSE(cors.admit({.method = "GET", .path = "/api/changes"}, pass));
}

} // namespace
} // namespace qlm::server::middleware
