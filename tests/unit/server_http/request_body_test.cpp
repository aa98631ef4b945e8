/*
 * Checks what a handler reads from a parsed request: the target split into path and query, route
 * parameters looked up by name, and the body, which comes either as raw bytes or as a ready 413
 * answer when the limit was passed.
 */
#include "server/http/body.hpp"
#include "server/http/request.hpp"

#include <gtest/gtest.h>

namespace qlm::server::http {
namespace {

TEST(Request, TargetSplitsIntoPathAndQuery)
{
    struct Case {
        char const* target;
        char const* path;
        std::optional<std::string> query;
    };
    // A bare "?" gives an empty query, no "?" gives none. The first "?" splits, so /a?b?c has the
    // query "b?c". Percent escapes and double slashes stay as they came.
    Case const cases[] = {
        {"/api/sessions", "/api/sessions", std::nullopt},
        {"/api/sessions?limit=5", "/api/sessions", "limit=5"},
        {"/api/changes?", "/api/changes", ""},
        {"/a?b?c", "/a", "b?c"},
        {"/index%2Ehtml", "/index%2Ehtml", std::nullopt},
        {"//app.js", "//app.js", std::nullopt},
        {"http://127.0.0.1:7788/api/node?x=1", "/api/node", "x=1"},
        {"http://127.0.0.1:7788", "/", std::nullopt},
        {"*", "*", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        auto parts = split_target(c.target);
        EXPECT_EQ(parts.path, c.path);
        EXPECT_EQ(parts.query, c.query);
    }
}

TEST(Request, ParamsByName)
{
    Request request {.params = {{"id", "s1"}, {"name", "a b"}}};
    EXPECT_EQ(request.param("name"), "a b");
    EXPECT_EQ(request.param("id"), "s1");
    EXPECT_FALSE(request.param("slug"));
}

TEST(Body, RawBodyOrTheLengthLimitRefusal)
{
    // The explicit length keeps the leading NUL, and 0xff is never valid UTF-8, so the body must
    // pass as plain bytes.
    Request within {.body = std::string("\0\xff", 2)};
    auto bytes = raw_body(within);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, std::string_view("\0\xff", 2));

    Request over {.body_over_limit = true};
    auto refused = raw_body(over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 413);
    EXPECT_EQ(refused.error().body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(refused.error().headers.get("content-type"), "text/plain; charset=utf-8");
}

} // namespace
} // namespace qlm::server::http
