// The running node over HTTP: the page, the change stamp, the route table's answers, the access
// rule and the listening address with its fall-back to a free port.

#include "server/http/listener.hpp"

#include "tests/integration/running_node.hpp"
#include "tests/support/raw_socket.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace node_test {

namespace {

using qlm::test_support::put;
using qlm::test_support::read_file;
using qlm::test_support::RunningNode;
using qlm::test_support::TempDir;
using qlm::test_support::write_guest_config;

namespace stdfs = std::filesystem;

using NodeTest = qlm::test_support::LocalNodeTest;

// The stamp is compared with the literal 1, so this test needs a freshly started node and must not
// make a request that changes anything before the last check.
TEST_F(NodeTest, ServesTheBuiltInPageAndTheChangeStamp)
{
    auto& node = start();
    EXPECT_EQ(node.address(), "127.0.0.1");
    // Port 0 can be asked for when binding but cannot be connected to, so a node that reports 0
    // has not passed on the port it really got.
    EXPECT_NE(node.port(), 0);

    auto page = node.request("GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.get("content-type"), "text/html");
    // The expected text is read from the source tree at run time. An edit of the page needs no
    // change here, but the served bytes must equal the file exactly.
    EXPECT_EQ(page.body, read_file(stdfs::path(QLM_SOURCE_DIR) / "web" / "index.html"));

    // Nothing has changed yet: the stamp starts at 1, and asking does not count.
    for (int i = 0; i < 2; ++i) {
        // Two rounds are needed: a read that moved the stamp would still answer 1 the first time
        // and show itself only in the second answer.
        auto changes = node.request("GET", "/api/changes");
        EXPECT_EQ(changes.status, 200);
        EXPECT_EQ(changes.headers.get("content-type"), "application/json");
        EXPECT_EQ(changes.body, R"({"stamp":1})");
    }
    // A method the route lacks (405) is no change either.
    EXPECT_EQ(node.request("POST", "/api/changes").status, 405);
    EXPECT_EQ(node.request("GET", "/api/changes").body, R"({"stamp":1})");
}

TEST_F(NodeTest, AccountSummaryOfAComputerThatIsNotSignedIn)
{
    auto& node = start();
    auto account = node.request("GET", "/api/account");
    EXPECT_EQ(account.status, 200);
    EXPECT_EQ(account.headers.get("content-type"), "application/json");
    // Fragments are looked for instead of the whole body, so more members or another order still
    // pass. Within a fragment the spacing counts: there is no blank after the colon.
    for (auto const* piece : {R"("signed_in":false)", R"("node_id":"node-test")",
             R"("node_name":"Test node")", R"("accounts_here":[])"})
        EXPECT_NE(account.body.find(piece), std::string::npos) << piece << " in " << account.body;
}

TEST_F(NodeTest, RouteTableAnswers)
{
    auto& node = start();
    struct Case {
        char const* method;
        char const* path;
        int status;
        // An empty optional is a demand too: it equals only a header that is absent, so a 404 with
        // an Allow header fails, and so does a 405 with a Content-Type.
        std::optional<std::string> allow;
        std::optional<std::string> content_type;
    };
    // The path must match exactly: a trailing slash turns the known route into a 404. Outside /api
    // the rows differ by path: a missing .js file gets the JSON 404, while /settings/agents gets
    // an HTML answer with 200, even for a POST.
    Case const cases[] = {
        {"POST", "/api/changes", 405, "GET,HEAD", std::nullopt},
        {"DELETE", "/api/changes", 405, "GET,HEAD", std::nullopt},
        {"GET", "/api/changes/", 404, std::nullopt, "application/json"},
        {"GET", "/api/projects", 404, std::nullopt, "application/json"},
        {"GET", "/no-such-file.js", 404, std::nullopt, "application/json"},
        {"POST", "/settings/agents", 200, std::nullopt, "text/html"},
    };
    for (auto const& c : cases) {
        // The checks in the loop do not stop the test, so the trace is what ties a failure to its
        // row.
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto response = node.request(c.method, c.path);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers.get("allow"), c.allow);
        EXPECT_EQ(response.headers.get("content-type"), c.content_type);
        EXPECT_EQ(response.headers.get("access-control-allow-origin"), "*");
        if (c.status == 405) {
            EXPECT_EQ(response.body, "");
        }
        // A route that does not exist never reads as success.
        if (c.status == 404) {
            // The text is compared byte for byte, including the blank after the colon, which the
            // 401 body in the next test does not have.
            EXPECT_EQ(response.body, R"({"error": "no such route"})");
        }
    }

    // OPTIONS is missing from the "GET,HEAD" that a 405 on this route lists, yet it is answered
    // with 200 and the headers a browser's preflight request looks for.
    auto options = node.request("OPTIONS", "/api/changes");
    EXPECT_EQ(options.status, 200);
    EXPECT_EQ(options.body, "");
    EXPECT_EQ(options.headers.get("access-control-allow-methods"), "*");
    EXPECT_EQ(options.headers.get("access-control-allow-headers"), "*");

    // HEAD runs the GET handler and sends its head alone.
    qlm::test_support::RawSocket socket(node.port());
    // "Connection: close" is required here: the read below ends only when the node closes the
    // socket.
    ASSERT_TRUE(socket.send("HEAD /api/changes HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    auto const answer = socket.read_until_closed();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    // 11 is the length of {"stamp":1}, the body a GET would have sent. The next check then proves
    // that nothing follows the blank line after the head.
    EXPECT_NE(answer.find("Content-Length: 11\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
}

TEST_F(NodeTest, PagesOfOtherSitesCannotDriveTheNode)
{
    auto& node = start();
    struct Case {
        char const* name;
        qlm::http::Headers headers;
        int status;
    };
    // An origin is scheme, host and port together. The port is known only after the start, so the
    // text is built here.
    auto const own_origin = "http://127.0.0.1:" + std::to_string(node.port());
    Case const cases[] = {
        {"a program", {}, 200},
        {"the node's own page", {{"Origin", own_origin}}, 200},
        {"localhost", {{"Host", "localhost:" + std::to_string(node.port())}}, 200},
        {"a foreign Host", {{"Host", "rebound.example:" + std::to_string(node.port())}}, 401},
        {"a foreign Origin", {{"Origin", "https://elsewhere.example"}}, 401},
        {"another local page", {{"Origin", "http://127.0.0.1:1"}}, 401},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = node.request("GET", "/api/changes", c.headers);
        EXPECT_EQ(response.status, c.status);
        if (c.status == 401) {
            EXPECT_EQ(response.body, R"({"error":"access key required"})");
        }
    }
    // The page itself is served to anyone.
    EXPECT_EQ(node.request("GET", "/", {{"Origin", "https://elsewhere.example"}}).status, 200);
}

TEST_F(NodeTest, RequireAuthAsksThisComputerForAKeyToo)
{
    // Written before the start, so the key is on disk when the node comes up. The value "tok-1" is
    // the key; the rows below send it or a wrong one.
    put(root() / "accounts" / "guest" / "secrets.toml", "api_key_phone = \"tok-1\"\n");
    // With true, a request from this computer that has no key gets 401, where the same request to
    // a node from plain start() gets 200 in the tests above.
    auto& node = start(true);
    struct Case {
        char const* name;
        char const* path;
        qlm::http::Headers headers;
        int status;
    };
    Case const cases[] = {
        {"no key", "/api/changes", {}, 401},
        {"key in the header", "/api/changes", {{"Authorization", "Bearer tok-1"}}, 200},
        {"key in the query", "/api/changes?key=tok-1", {}, 200},
        {"wrong key", "/api/changes", {{"Authorization", "Bearer tok-2"}}, 401},
        {"the page needs none", "/", {}, 200},
        {"auth check", "/api/auth/check", {}, 401},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(node.request("GET", c.path, c.headers).status, c.status);
    }
    // The table checks the status of this route; the body also tells the caller that a key is
    // required at all, which the plain 401 body does not.
    EXPECT_EQ(node.request("GET", "/api/auth/check").body,
        R"({"auth_required":true,"error":"access key required"})");
}

TEST(NodeStart, TakenPortFallsBackToAFreeOne)
{
    // Asking for port 0 lets the system pick a free port. The listener has to live to the end of
    // the test, since the port is busy only while it is held.
    auto taken = qlm::server::http::Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(taken);
    TempDir dir;
    auto root = dir.path() / "data";
    write_guest_config(root, taken->port());
    RunningNode node(root);
    // Fatal on purpose: without a listening node, the port and the request below would mean
    // nothing.
    ASSERT_TRUE(node.wait_listening()) << node.log();
    EXPECT_NE(node.port(), taken->port());
    EXPECT_NE(node.log().find(" WARN quillmere_lib: port " + std::to_string(taken->port())
                  + " busy (Address already in use); picking a free one\n"),
        std::string::npos)
        << node.log();
    // A different port number alone is not enough; the node must also answer on it.
    EXPECT_EQ(node.request("GET", "/api/changes").status, 200);
}

} // namespace

} // namespace node_test
