// What the running node decides from a request's head, over sockets on 127.0.0.1: framing that
// two readers could take otherwise, requests that other web pages make the browser send, the
// length of what a caller may write into the log, and the body bytes all connections may hold.

#include "server/http/server.hpp"

#include "tests/integration/running_node.hpp"
#include "tests/support/raw_socket.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace head_checks_test {

namespace {

using namespace std::chrono_literals;
using qlm::test_support::put;
using qlm::test_support::RawSocket;

// Sends a running node HTTP requests at the edge of what it may accept, and judges it by the
// status, the number of answers on the connection and what its log holds afterwards. SetUp starts
// the node and builds m_host from the port it got. Raw sockets carry the requests whose exact
// bytes or connection close matter, while m_node->request serves where a status and the log are
// enough. The log is the second witness: a refused request must leave no trace of its query there.
class HeadChecksTest : public qlm::test_support::LocalNodeTest {
protected:
    void SetUp() override
    {
        start();
        // A fatal assertion inside start() returns from start() alone, so the failure is looked
        // for here before m_node is used.
        ASSERT_FALSE(HasFailure());
        m_host = "127.0.0.1:" + std::to_string(m_node->port());
    }

    // Counts occurrences that do not overlap, going on behind each one found: "aa" is in "aaaa"
    // twice. The part must not be empty, since the search would then find the same place again
    // without end.
    std::size_t count_of(std::string const& text, std::string_view part) const
    {
        std::size_t count = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
            ++count;
        return count;
    }

    std::string m_host;
};

TEST_F(HeadChecksTest, AmbiguousFramingIsRefusedAndTheConnectionCloses)
{
    // The body of each would be read as a request of its own by a reader that took it as no body.
    std::string const smuggled = "GET /api/selftest?smuggled=1 HTTP/1.1\r\nHost: " + m_host + "\r\n\r\n";
    struct Case {
        char const* name;
        std::string request;
        char const* answer;
    };
    // Four requests to refuse and one to accept. The last shows that chunked bodies as such are
    // not refused: its chunk size 10 is hexadecimal, so 16 bytes, the length of {"line":"chunk"}.
    // It asks for the close itself so that the read below can end.
    Case const cases[] = {
        {"a coding other than chunked",
            "POST /api/log HTTP/1.1\r\nHost: " + m_host + "\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
            "HTTP/1.1 400 "},
        {"chunked before another coding",
            "POST /api/log HTTP/1.1\r\nHost: " + m_host + "\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
                + smuggled,
            "HTTP/1.1 400 "},
        {"an empty coding",
            "POST /api/log HTTP/1.1\r\nHost: " + m_host + "\r\nTransfer-Encoding: \r\n\r\n" + smuggled,
            "HTTP/1.1 400 "},
        {"two Host headers",
            "GET /api/changes HTTP/1.1\r\nHost: " + m_host + "\r\nHost: evil.example\r\n\r\n" + smuggled,
            "HTTP/1.1 400 "},
        {"chunked last is read as chunks",
            "POST /api/log HTTP/1.1\r\nHost: " + m_host
                + "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: "
                  "close\r\n\r\n10\r\n{\"line\":\"chunk\"}\r\n0\r\n\r\n",
            "HTTP/1.1 200 "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RawSocket raw(m_node->port());
        ASSERT_TRUE(raw.send(c.request));
        auto const answers = raw.read_until_closed();
        EXPECT_TRUE(answers.starts_with(c.answer)) << answers;
        // The smuggled GET, taken as a request, would bring a second status line on the same
        // connection.
        EXPECT_EQ(count_of(answers, "HTTP/1.1 "), 1u) << answers;
    }
    EXPECT_TRUE(std::string_view(m_node->log()).find("interface: chunk") != std::string_view::npos);
    // The self-test route logs its query, so the word would stand here had the hidden request been
    // run.
    EXPECT_TRUE(std::string_view(m_node->log()).find("smuggled") == std::string_view::npos);
}

TEST_F(HeadChecksTest, RequestsThatOtherPagesMakeTheBrowserSendNeedAKey)
{
    // Written after the node started and without a reload; the case with the key still expects
    // 200.
    put(root() / "accounts" / "guest" / "secrets.toml", "api_key_test = \"tok-1\"\n");
    struct Case {
        char const* name;
        char const* fetch_site;
        char const* authorization;
        int status;
    };
    Case const cases[] = {
        {"a picture on another site", "cross-site", nullptr, 401},
        {"another port of this computer", "same-site", nullptr, 401},
        {"another site with the key", "cross-site", "Bearer tok-1", 200},
        {"the node's own page", "same-origin", nullptr, 200},
        {"typed by the person", "none", nullptr, 200},
        {"a program", nullptr, nullptr, 200},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        qlm::http::Headers headers;
        if (c.fetch_site)
            headers.add("Sec-Fetch-Site", c.fetch_site);
        if (c.authorization)
            headers.add("Authorization", c.authorization);
        // A probe value of its own for each case, so a line logged by an earlier case cannot pass
        // for this one's.
        auto const probe = "case-" + std::to_string(n++);
        auto answer = m_node->request("GET", "/api/selftest?probe=" + probe, headers);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        // A refused request writes nothing into the log.
        bool const logged = m_node->log().find("\"" + probe + "\"") != std::string::npos;
        EXPECT_EQ(logged, c.status == 200);
    }
}

TEST_F(HeadChecksTest, ASelfTestReportIsCutBeforeTheLog)
{
    auto answer = m_node->request("GET", "/api/selftest?long=" + std::string(20'000, 'q') + "&z=end");
    EXPECT_EQ(answer.status, 200);
    auto const log = m_node->log();
    auto const line_at = log.find("selftest: {");
    ASSERT_NE(line_at, std::string::npos) << log;
    auto const line = log.substr(line_at, log.find('\n', line_at) - line_at);
    // At most 1010 bytes, as the prefix has 10; the 500 letters below show that the cut still
    // leaves a useful part.
    EXPECT_LE(line.size(), std::string_view("selftest: ").size() + 1000);
    EXPECT_NE(line.find(std::string(500, 'q')), std::string::npos) << line;
    EXPECT_TRUE(std::string_view(line).find("end") == std::string_view::npos);
}

// Bodies announced with "Expect: 100-continue": the node says go on only once it holds room for
// the whole declared length.
TEST_F(HeadChecksTest, BodiesTogetherStayWithinTheSharedBudget)
{
    std::size_t const budget = qlm::server::http::ServerOptions {}.max_buffered_body;
    // Under the avatar route's limit; enough of them take the whole budget.
    std::size_t const length = 8'000'000;
    // Rounded down, so one body more than this exceeds the budget: a budget of 20'000'000 would
    // give 2, and a third body would need 24'000'000.
    std::size_t const fit = budget / length;
    auto const head = "POST /api/agents/ann/avatar HTTP/1.1\r\nHost: " + m_host
        + "\r\nContent-Length: " + std::to_string(length) + "\r\nExpect: 100-continue\r\n\r\n";

    // The sockets stay open in here because the room they were given has to stay taken while
    // another asks.
    std::vector<std::unique_ptr<RawSocket>> held;
    for (std::size_t i = 0; i < fit; ++i) {
        SCOPED_TRACE(i);
        held.push_back(std::make_unique<RawSocket>(m_node->port()));
        ASSERT_TRUE(held.back()->send(head));
        auto const answer = held.back()->read_until("\r\n\r\n");
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << answer;
    }
    RawSocket over(m_node->port());
    ASSERT_TRUE(over.send(head));
    auto const refused = over.read_until_closed();
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
    EXPECT_TRUE(std::string_view(refused).find("100 Continue") == std::string_view::npos);

    // A body that ends gives its room back.
    held.pop_back();
    // The node may notice the closed socket a little later, so the request is tried up to 200
    // times with 50 ms between, about 10 seconds in pauses.
    bool admitted = false;
    for (int attempt = 0; attempt < 200 && !admitted; ++attempt) {
        RawSocket again(m_node->port());
        ASSERT_TRUE(again.send(head));
        auto const answer = again.read_until("\r\n\r\n");
        admitted = answer.starts_with("HTTP/1.1 100 Continue");
        if (!admitted)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(admitted);
    EXPECT_EQ(m_node->request("GET", "/api/changes").status, 200) << "small requests still pass";
}
} // namespace

} // namespace head_checks_test
