#include "core/builtins/builtins.hpp"
#include "core/builtins/detail.hpp"

#include "core/json/json.hpp"
#include "core/util/own_names.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace qlm::builtins {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeHttpServer;
using test_support::TempDir;

TEST(HtmlToText, EdgeCases)
{
    struct Case {
        char const* name;
        char const* html;
        char const* text;
    };
    Case const cases[] = {
        {"upper-case paragraphs", "<P>One</P><P>Two</P>", "One\nTwo"},
        {"inline tags add no space", "a<b>b</b>c", "abc"},
        {"cells become single spaces", "<table><tr><td>x</td><td>y</td></tr></table>", "x y"},
        {"a script that never closes drops the rest", "kept<script>var a = 1; <p>lost</p>", "kept"},
        {"a tag that never closes drops the rest", "kept <a href='x' lost", "kept"},
        {"a lone less-than sign drops the rest", "1 < 2 and more", "1"},
        {"an escaped entity ends unescaped", "&amp;gt; &amp;lt;", "> <"},
        {"other entities stay", "&euro; &copy; &#x27;", "&euro; &copy; &#x27;"},
        {"the six entities", "&nbsp;&lt;b&gt; &quot;q&quot; &#39;s&#39; &amp;", "<b> \"q\" 's' &"},
        {"blank runs collapse to one blank line", "<p>One</p>\n\n\n\n<p>Two</p>", "One\n\nTwo"},
        {"script, style, noscript and svg go with their content",
            "<SCRIPT>x('<p>')</SCRIPT><style>p{}</style><noscript>n</noscript><svg><text>s</text></svg>ok",
            "ok"},
        {"the name is a prefix test", "<scripts>hidden</script>shown", "shown"},
        {"closing pre and header break lines", "a<pre>b</pre>c<header>d</header>e", "ab\ncd\ne"},
        {"closing thead tabs", "<thead><tr><th>h</th><th>i</th></tr></thead>z", "h i\nz"},
        {"br in any form", "one<br>two<BR/>three<br class=x>four", "one\ntwo\nthree\nfour"},
        {"white space inside lines", "  a \t\u00a0 b  \r\n\tc", "a b\nc"},
        {"title and list items", "<title>T</title><ul><li>1</li><li>2</li></ul>", "T\n1\n2"},
        {"nothing but tags", "<div><span></span></div>", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(html_to_text(c.html), c.text);
    }
}

// The fetch tool against a scripted server, with a second one standing for the node itself.
class Fetch : public testing::Test {
protected:
    void SetUp() override
    {
        m_port = std::make_shared<std::atomic<std::uint16_t>>(node.port());
        context.node_port = m_port;
    }

    Result<Output> fetch(std::string url, json::Value max_chars = {})
    {
        json::Object input {{"url", std::move(url)}};
        if (!max_chars.is_null())
            input.insert_or_assign("max_chars", std::move(max_chars));
        return run_builtin(&context, {}, "browser", "fetch", json::Value(std::move(input)));
    }
    std::string answer(std::string url, json::Value max_chars = {})
    {
        auto result = fetch(std::move(url), std::move(max_chars));
        return result ? result->text : "error: " + result.error().message();
    }

    FakeHttpServer web;
    FakeHttpServer node;
    std::shared_ptr<std::atomic<std::uint16_t>> m_port;
    BuiltinContext context;
};

TEST_F(Fetch, AnswersTheStatusTheTypeAndTheText)
{
    web.on("GET", "/html")
        .reply(200, "<p>Hello</p>\n<p>World &amp; all</p>", {{"content-type", "text/html; charset=utf-8"}});
    web.on("GET", "/json").reply(200, "{\n  \"a\": [1, 2]\n}\n", {{"content-type", "application/json"}});
    web.on("GET", "/upper").reply(200, "<p>x</p>", {{"Content-Type", "TEXT/HTML"}});
    web.on("GET", "/missing").reply(404, "gone", {{"content-type", "text/plain"}});
    web.on("GET", "/odd").reply(599, "odd", {{"content-type", "text/plain"}});
    web.on("GET", "/teapot").reply(418, "short and stout");
    web.on("GET", "/umlaut").reply(200, "ÄÖÜ-abc", {{"content-type", "text/plain"}});
    web.on("GET", "/bytes")
        .reply(200,
            "a\xff"
            "b",
            {{"content-type", "text/plain; x=\xc3\xa4"}});
    web.on("GET", "/moved").reply(302, "", {{"location", "/html"}});
    web.on("GET", "/moved-far").reply(301, "", {{"location", web.url("/moved")}});

    struct Case {
        char const* name;
        std::string path;
        json::Value max_chars;
        std::string expected;
    };
    Case const cases[] = {
        {"HTML as text", "/html", {}, "[200 OK text/html; charset=utf-8]\nHello\n\nWorld & all"},
        {"JSON kept as it is", "/json", {}, "[200 OK application/json]\n{\n  \"a\": [1, 2]\n}\n"},
        {"a type in capitals is not converted", "/upper", {}, "[200 OK TEXT/HTML]\n<p>x</p>"},
        {"a status with its phrase", "/missing", {}, "[404 Not Found text/plain]\ngone"},
        {"a status without a phrase", "/odd", {}, "[599 <unknown status code> text/plain]\nodd"},
        {"no content type", "/teapot", {}, "[418 I'm a teapot ]\nshort and stout"},
        {"max_chars counts characters", "/umlaut", json::Value(5), "[200 OK text/plain]\nÄÖÜ-a"},
        {"max_chars 0", "/umlaut", json::Value(0), "[200 OK text/plain]\n"},
        {"max_chars that is no whole number", "/umlaut", json::Value(-5), "[200 OK text/plain]\nÄÖÜ-abc"},
        {"invalid bytes and a type that is not ASCII", "/bytes", {}, "[200 OK ]\na\uFFFDb"},
        {"a redirect followed", "/moved", {}, "[200 OK text/html; charset=utf-8]\nHello\n\nWorld & all"},
        {"two redirects followed", "/moved-far", {},
            "[200 OK text/html; charset=utf-8]\nHello\n\nWorld & all"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(web.url(c.path), c.max_chars), c.expected);
    }
}

TEST_F(Fetch, NeverReachesTheNodeNorLeavesTheWeb)
{
    constexpr char NOT_THE_NODE[] = "error: the node's own address is not opened by the web tools";
    auto const node_port = std::to_string(node.port());
    web.on("GET", "/to-node").reply(302, "", {{"location", node.url("/api/agents")}});
    web.on("GET", "/to-a-name")
        .reply(302, "", {{"location", "http://a.localhost:" + node_port + "/api/agents"}});
    web.on("GET", "/to-file").reply(302, "", {{"location", "file:///etc/passwd"}});
    node.on("GET", "/api/agents").reply(200, "[\"the team\"]", {{"content-type", "application/json"}});

    EXPECT_EQ(answer(node.url("/api/agents")), NOT_THE_NODE);
    EXPECT_EQ(answer("http://localhost:" + node_port + "/api/agents"), NOT_THE_NODE);
    EXPECT_EQ(answer("http://a.localhost:" + node_port + "/api/agents"), NOT_THE_NODE);
    EXPECT_EQ(answer(web.url("/to-node")), NOT_THE_NODE);
    EXPECT_EQ(answer(web.url("/to-a-name")), NOT_THE_NODE);
    EXPECT_TRUE(node.requests().empty()) << "the node was asked " << node.requests().front().path;

    auto const to_file = answer(web.url("/to-file"));
    EXPECT_TRUE(to_file.starts_with("error: ")) << to_file;
    EXPECT_EQ(to_file.find("root:"), std::string::npos) << to_file;
    EXPECT_TRUE(answer("file:///etc/passwd").starts_with("error: unsupported URL scheme"));
    EXPECT_TRUE(answer("").starts_with("error: "));

    // Another port of this computer is only another web server, and a node not bound yet has none.
    EXPECT_EQ(answer(web.url("/nothing-here")), "[404 Not Found ]\nno route for GET /nothing-here");
    m_port->store(0);
    EXPECT_EQ(answer(node.url("/api/agents")), "[200 OK application/json]\n[\"the team\"]");
}

TEST_F(Fetch, ReadsSixteenMebibytesAtMost)
{
    constexpr std::size_t LIMIT = 16 * 1024 * 1024;
    web.on("GET", "/big").reply(200, std::string(LIMIT + 1024 * 1024, 'z'), {{"content-type", "text/plain"}});
    web.on("GET", "/cut").stream(200, {"first part "}, 0ms, {{"content-length", "100"}}).then_drop();
    auto big = fetch(web.url("/big"), json::Value(std::uint64_t {LIMIT * 2}));
    ASSERT_TRUE(big) << big.error().message();
    EXPECT_EQ(big->text, "[200 OK text/plain]\n" + std::string(LIMIT, 'z'));

    auto cut = fetch(web.url("/cut"));
    ASSERT_FALSE(cut);
}

TEST_F(Fetch, SlowABodyThatStallsEndsAtTheTimeLimit)
{
    web.on("GET", "/stall")
        .stream(200, [sent = false](std::stop_token const& stop) mutable -> std::optional<std::string> {
            if (!sent) {
                sent = true;
                return "a beginning";
            }
            fakes::Signal never;
            never.wait(stop, 10min);
            return std::nullopt;
        });
    auto const started = std::chrono::steady_clock::now();
    auto stalled = fetch(web.url("/stall"));
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().is(ErrorKind::Timeout)) << stalled.error().message();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 44s);
}

TEST(BrowserAddress, OnlyWebAddressesAndNeverTheNodesOwn)
{
    constexpr char ONLY_WEB[] = "only http and https addresses can be opened";
    constexpr char NOT_THE_NODE[] = "the node's own address is not opened by the web tools";
    BuiltinContext context;
    context.node_port = std::make_shared<std::atomic<std::uint16_t>>(7788);
    auto const host_name = util::OwnNames::of_this_computer().names.front();
    struct Case {
        std::string url;
        char const* refusal;
    };
    Case const cases[] = {
        {"https://example.com/page", nullptr},
        {"HTTP://Example.COM:7788/", nullptr},
        {"http://127.0.0.1:7789/", nullptr},
        {"http://127.0.0.1/", nullptr},
        {"http://localhost.:7788/", nullptr},
        {"file:///etc/passwd", ONLY_WEB},
        {"FILE:///root/.local/share/quillmere/secrets.toml", ONLY_WEB},
        {"javascript:alert(1)", ONLY_WEB},
        {"view-source:http://127.0.0.1:7788/api/agents", ONLY_WEB},
        {"chrome://settings", ONLY_WEB},
        {"data:text/html,<p>x</p>", ONLY_WEB},
        {"example.com", ONLY_WEB},
        {"127.0.0.1:7788/api/agents", ONLY_WEB},
        {"/etc/passwd", ONLY_WEB},
        {"", ONLY_WEB},
        {"http://127.0.0.1:99999/", ONLY_WEB},
        {"http://127.0.0.1:7788/api/agents", NOT_THE_NODE},
        {"http://LOCALHOST:7788/", NOT_THE_NODE},
        {"http://[::1]:7788/", NOT_THE_NODE},
        {"http://[0:0::1]:7788/", NOT_THE_NODE},
        {"http://127.1:7788/", NOT_THE_NODE},
        {"http://0x7f000001:7788/", NOT_THE_NODE},
        {"http://2130706433:7788/", NOT_THE_NODE},
        {"http://0177.0.0.1:7788/", NOT_THE_NODE},
        {"http://127.0.0.1.:7788/", NOT_THE_NODE},
        {"http://%6Cocalhost:7788/", NOT_THE_NODE},
        {"http://%5B::1%5D:7788/", ONLY_WEB},
        // Read as an IPv4 address before it is decoded, it is none: refused whatever it is.
        {"http://%31%32%37.0.0.1:7788/", ONLY_WEB},
        {"http://127.0.0.9:07788/", NOT_THE_NODE},
        {"http://user:pass@127.0.0.1:7788/", NOT_THE_NODE},
        {"http:\\\\127.0.0.1:7788\\api\\agents", NOT_THE_NODE},
        {"http:127.0.0.1:7788/", NOT_THE_NODE},
        {"  http://127.0.0.1:7788/\n", NOT_THE_NODE},
        {"ht\ttp://127.0.\n0.1:7788/", NOT_THE_NODE},
        {"http://" + host_name + ":7788/", NOT_THE_NODE},
        {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1:7788/", ONLY_WEB},
        {"http://\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83"
         "alhost:7788/",
            NOT_THE_NODE},
        {"http://\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83"
         "alhost:7789/",
            nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto checked = detail::check_browser_address(&context, c.url);
        if (!c.refusal) {
            EXPECT_TRUE(checked) << checked.error().message();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().message(), c.refusal);
        }
    }
    // No node, or none bound yet: only the scheme counts.
    EXPECT_TRUE(detail::check_browser_address(nullptr, "http://127.0.0.1:7788/"));
    context.node_port = std::make_shared<std::atomic<std::uint16_t>>(0);
    EXPECT_TRUE(detail::check_browser_address(&context, "http://127.0.0.1:7788/"));
}

} // namespace
} // namespace qlm::builtins
