/*
 * Checks how an upstream answer is turned into one of the server's own: the status is brought into
 * range, the headers are lower-cased and filtered, and the body is passed on as a producer that is
 * pulled piece by piece. A producer that records whether it was called shows that a refused answer
 * never touches the upstream body.
 */
#include "server/http/relay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qlm::server::http {
namespace {

using ::testing::ElementsAre;

// A body whose producer records whether it was ever asked for a piece.
BodyProducer watched_body(std::shared_ptr<bool> asked, std::vector<std::string> pieces)
{
    // The position lives in the producer itself, hence the mutable lambda. The flag is set before
    // the end check, so even a call that yields no piece counts as asking.
    return [asked, pieces, next = std::size_t {0}](
               std::stop_token const&) mutable -> Result<std::optional<std::string>> {
        *asked = true;
        if (next == pieces.size())
            return std::optional<std::string>();
        return std::optional<std::string>(pieces[next++]);
    };
}

TEST(Relay, StatusOutsideTheRangeBecomes200)
{
    struct Case {
        int given;
        int sent;
    };
    // Both edges are covered: 99 and 1000 become 200, while 100 and 999 pass unchanged.
    Case const cases[]
        = {{0, 200}, {1000, 200}, {-5, 200}, {99, 200}, {100, 100}, {204, 204}, {409, 409}, {999, 999}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.given);
        auto asked = std::make_shared<bool>(false);
        EXPECT_EQ(api::relayed_response(c.given, {}, watched_body(asked, {})).status, c.sent);
    }
}

TEST(Relay, HeadersInOrderLowerCaseWithoutHopByHopOrLength)
{
    qlm::http::Headers headers {
        {"Content-Type", "text/event-stream"},
        {"Set-Cookie", "a=1"},
        {"Content-Length", "12"},
        {"Transfer-Encoding", "chunked"},
        {"Connection", "keep-alive"},
        {"Keep-Alive", "timeout=5"},
        {"set-cookie", "b=2"},
        {"X-Note", "tab\there"},
    };
    auto asked = std::make_shared<bool>(false);
    auto response = api::relayed_response(201, headers, watched_body(asked, {"data: 1\n\n", "data: 2\n\n"}));
    std::vector<std::string> lines;
    for (auto const& header : response.headers)
        lines.push_back(header.name + ": " + header.value);
    EXPECT_THAT(lines,
        ElementsAre(
            "content-type: text/event-stream", "set-cookie: a=1", "set-cookie: b=2", "x-note: tab\there"));
    ASSERT_TRUE(response.is_streamed());
    auto first = response.stream({});
    // The first test rules out a failed call, the second the end of the stream.
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "data: 1\n\n");
}

TEST(Relay, InvalidHeaderGives502AndLeavesTheBodyUnread)
{
    struct Case {
        char const* name;
        qlm::http::Header header;
    };
    // Each bad header follows a valid content-type, so the empty header list expected below shows
    // that nothing accepted earlier is kept. The NUL value needs its explicit length of 3, as a C
    // string would end after "a".
    Case const cases[] = {
        {"space in a name", {"x bad", "1"}},
        {"empty name", {"", "1"}},
        {"colon in a name", {"x:y", "1"}},
        {"line feed in a value", {"x-ok", "a\nb"}},
        {"NUL in a value", {"x-ok", std::string("a\0b", 3)}},
        {"DEL in a value", {"x-ok", "a\x7f"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto asked = std::make_shared<bool>(false);
        auto response = api::relayed_response(
            200, {{"content-type", "text/plain"}, c.header}, watched_body(asked, {"x"}));
        EXPECT_EQ(response.status, 502);
        EXPECT_TRUE(response.headers.empty());
        EXPECT_EQ(response.body, "");
        EXPECT_FALSE(response.is_streamed());
        EXPECT_FALSE(*asked);
    }
}

} // namespace
} // namespace qlm::server::http
