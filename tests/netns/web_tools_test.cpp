// The browser tools with Debian's Chromium. The test, its web server, the node and the browser run
// in a network namespace of their own with only its loopback up, so the page's 127.0.0.1 is theirs
// alone and nothing leaves it.

#include "core/builtins/builtins.hpp"

#include "core/json/json.hpp"
#include "core/store/store.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/support/netns.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include <unistd.h>

namespace {

namespace stdfs = std::filesystem;
constexpr char NOT_THE_NODE[] = "the node's own address is not opened by the web tools";
using qlm::builtins::BuiltinContext;
using qlm::fakes::FakeHttpServer;
using qlm::test_support::LoopbackNetns;
using qlm::test_support::RunningNode;
using qlm::test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Only the exact refusal counts: a time-out or a browser that failed to start has another message
// and fails the check. The failures here are non-fatal, so a loop over many addresses goes on and
// reports each one that got through. The answer is cut to 300 bytes to keep a whole page out of
// the log.
void expect_refused(qlm::Result<qlm::builtins::Output> const& answer)
{
    if (answer)
        ADD_FAILURE() << "the browser tool answered: " << answer->text.substr(0, 300);
    else
        EXPECT_EQ(answer.error().message(), NOT_THE_NODE);
}

// Each test gets its own namespace, web server, node, data folder and chat. The tools run in the
// test's own process through `call`, with `m_context` telling them the account folder, the store
// and which port is the node's.
class WebTools : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp skips the test body, but TearDown still runs, so TearDown has
        // to cope with whatever was not made yet.
        auto made = LoopbackNetns::make();
        ASSERT_TRUE(made) << "network namespaces cannot be made here, so the browser would see this "
                             "computer's own 127.0.0.1: "
                          << made.error();
        m_netns = std::move(*made);
        // Entering comes before any server starts: a socket belongs to the namespace it was
        // created in, and child processes inherit the one they are started from. A server made
        // earlier would listen on the computer's real loopback, out of the browser's reach.
        ASSERT_TRUE(m_netns->enter());
        ASSERT_TRUE(qlm::builtins::find_browser()) << "chromium is not installed";

        m_web.emplace();
        qlm::test_support::write_guest_config(m_dir.path() / "data", 0);
        // The name "Maya Listed" is a marker: finding it in a reply proves that the node's list of
        // agents was really read.
        qlm::test_support::put(
            m_dir.path() / "data" / "accounts" / "guest" / "agents" / "maya" / "agent.toml",
            "name = \"Maya Listed\"\n");
        m_node.emplace(m_dir.path() / "data");
        ASSERT_TRUE(m_node->wait_listening()) << m_node->log();
        m_context.account_dir = m_dir.path() / "account";
        // The port is known only once the node runs. The last test puts another server's port
        // here, so that the tools guard that server instead.
        m_context.node_port = std::make_shared<std::atomic<std::uint16_t>>(m_node->port());
        // The chat the screenshot is saved for.
        stdfs::create_directories(m_context.account_dir);
        m_context.store = QLM_MUST(qlm::store::open(m_context.account_dir / "koltrane.db", "node-test"));
        // The id "chat-1" is the `session_id` the tests pass, and it is also the name of the
        // folder where the screenshot is looked for.
        qlm::records::SessionRow const chat {"chat-1", "maya", std::nullopt, "Chat", "p", "m",
            "2025-01-01T00:00:00+00:00", "2025-01-01T00:00:00+00:00", "node-test"};
        QLM_MUST(qlm::store::apply_sync_batch(*m_context.store, std::span(&chat, 1), {}, {}));
    }

    void TearDown() override
    {
        // The reverse of SetUp: both servers stop while the test is still inside the namespace,
        // and only then is it left and dropped. `m_netns` is null when SetUp failed to make one.
        m_node.reset();
        m_web.reset();
        if (m_netns)
            m_netns->leave();
        m_netns.reset();
    }

    qlm::Result<qlm::builtins::Output> call(std::string_view tool, qlm::json::Object input)
    {
        return qlm::builtins::run_builtin(
            &m_context, {}, "browser", tool, qlm::json::Value(std::move(input)));
    }

    // Declared first, so destroyed last: the folder outlives the store held by `m_context` and the
    // node working in it.
    TempDir m_dir;
    std::unique_ptr<LoopbackNetns> m_netns;
    // Optional, as is the node, because neither may be constructed before SetUp has entered the
    // namespace.
    std::optional<FakeHttpServer> m_web;
    std::optional<RunningNode> m_node;
    BuiltinContext m_context;
};

TEST_F(WebTools, ReadPageAnswersTheTextThePagesScriptWrote)
{
    // The script joins its sentence from two strings, so "written by the script" stands nowhere in
    // the page's source. Only a browser that ran the script can give it, and a plain download
    // would still show the old text.
    m_web->on("GET", "/page")
        .reply(200,
            "<html><body><h1>Title</h1><p id='out'>before the script</p>"
            "<script>document.getElementById('out').textContent = 'written by ' + 'the script';</script>"
            "</body></html>",
            {{"content-type", "text/html"}});
    auto read = call("read_page", {{"url", m_web->url("/page")}});
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_THAT(read->text, HasSubstr("Title\nwritten by the script"));
    EXPECT_THAT(read->text, Not(HasSubstr("before the script")));
    EXPECT_THAT(read->text, HasSubstr("[exit 0]"));

    // Five characters are just "Title". The comparison is exact, so the exit line seen in the full
    // answer must be gone too.
    auto cut = call("read_page", {{"url", m_web->url("/page")}, {"max_chars", 5}});
    ASSERT_TRUE(cut) << cut.error().message();
    EXPECT_EQ(cut->text, "Title");
}

TEST_F(WebTools, AScreenshotLandsAmongTheChatsFilesAndTheAnswerLinksIt)
{
    m_web->on("GET", "/shot")
        .reply(200, "<html><body style='background:#08f'><p>picture</p></body></html>",
            {{"content-type", "text/html"}});
    auto shot = call("screenshot",
        {{"url", m_web->url("/shot")}, {"width", 400}, {"height", 300}, {"session_id", "chat-1"}});
    ASSERT_TRUE(shot) << shot.error().message();
    std::smatch found;
    // The whole answer must match, with nothing before or after. A name such as
    // shot-20250101-120000-0a1b2c3d.png fits. The first group is the name shown, the second the
    // file the link points to, and the two must agree.
    std::regex const answer(
        R"(Saved\. Show the user: !\[(shot-\d{8}-\d{6}-[0-9a-f]{8}\.png)\]\(/api/sessions/chat-1/files/([^)]+)\))");
    ASSERT_TRUE(std::regex_match(shot->text, found, answer)) << shot->text;
    EXPECT_EQ(found[1], found[2]);
    auto const png
        = qlm::test_support::get(m_context.account_dir / "sessions" / "chat-1" / "files" / found[1].str());
    // Guards the reads below: 8 bytes of signature, 4 of chunk length and 4 of chunk type put the
    // width at 16 and the height at 20, so the last byte read is at 23.
    ASSERT_GE(png.size(), 24U);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // Each byte goes through uint8_t first, since a signed char of 0x90 would widen to a negative
    // number and spoil the sum. A width of 400 is stored as 00 00 01 90: 1 * 256 + 144.
    auto const big_endian = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16)
            | (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    EXPECT_EQ(big_endian(16), 400U);
    EXPECT_EQ(big_endian(20), 300U);
}

TEST_F(WebTools, APageThatSendsTheBrowserToTheNodeGetsTheAccessRefusal)
{
    // A program on this computer reads the list without a key, by any of the computer's names.
    auto const direct = m_node->request("GET", "/api/agents");
    // These checks show that the list is open to a direct request, by address and by host name.
    // Without them a refusal further down could come from the node itself and prove nothing about
    // the tools.
    ASSERT_EQ(direct.status, 200) << direct.body;
    ASSERT_THAT(direct.body, HasSubstr("Maya Listed"));
    // Zeroed and passed one byte short, so the name ends in a zero even if it was cut.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    auto const by_name = "http://" + std::string(host) + ":" + std::to_string(m_node->port()) + "/api/agents";
    auto const named
        = qlm::http::send({.url = by_name, .options = {.total_timeout = std::chrono::seconds(30)}});
    ASSERT_TRUE(named) << named.error().full_text();
    ASSERT_THAT(named->body, HasSubstr("Maya Listed"));

    auto const agents = m_node->url("/api/agents");
    // The address given to the tool is the harmless web server's, and the page moves on to the
    // node only once its script runs. A check of the given address alone would let this through.
    m_web->on("GET", "/lure")
        .reply(200, "<html><body><script>location.href = '" + agents + "';</script></body></html>",
            {{"content-type", "text/html"}});
    // Over plain http to a name that is not loopback's own, the browser says nothing of where the
    // request comes from: only refusing the connection keeps it out.
    m_web->on("GET", "/lure-by-name")
        .reply(200, "<html><body><script>location.href = '" + by_name + "';</script></body></html>",
            {{"content-type", "text/html"}});
    for (auto const& lure : {"/lure", "/lure-by-name"}) {
        SCOPED_TRACE(lure);
        expect_refused(call("read_page", {{"url", m_web->url(lure)}}));
    }

    for (auto const& tool : {"read_page", "screenshot"}) {
        for (auto const& url : {agents, by_name}) {
            SCOPED_TRACE(std::string(tool) + " " + url);
            auto refused = call(tool, {{"url", url}, {"session_id", "chat-1"}});
            // Fatal, so that `error()` is not read from a result that holds an answer.
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().message(), NOT_THE_NODE);
        }
    }
}

// Every way a page can write the node's address: each reaches the node's port on this computer.
std::vector<std::string> node_hosts()
{
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return {"127.0.0.1", "127.0.0.2", "127.1", "2130706433", "0x7f000001", "0x7F.0.0.1", "0177.0.0.1",
        "017700000001", "127.0.0.1.", "%31%32%37.0.0.1", "localhost", "localhost.", "LocalHost",
        "app.localhost", "[::1]", "[0:0:0:0:0:0:0:1]", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "0.0.0.0",
        "0", "[::]", "[::ffff:0.0.0.0]", host, std::string(host) + "."};
}

TEST_F(WebTools, NoConnectionOfAPageReachesTheNodeWhateverItsSpellingOrPath)
{
    // The node's stand-in answers on every address of this namespace, as a node bound to the
    // wildcard does; its log must stay empty.
    FakeHttpServer node(FakeHttpServer::Reach::EveryAddress);
    node.on_prefix("*", "/").reply(200, "the node's chat list", {{"content-type", "text/html"}});
    m_context.node_port = std::make_shared<std::atomic<std::uint16_t>>(node.port());
    auto const hosts = node_hosts();
    auto const at = [&](std::string const& host, std::string_view scheme = "http") {
        return fmt::format("{}://{}:{}/api/sessions", scheme, host, node.port());
    };

    // Builds a JavaScript array literal; the comma left after the last element is legal there.
    auto const list_of = [&](std::vector<std::string> const& names, std::string_view scheme) {
        std::string list;
        for (auto const& name : names)
            list += "'" + at(name, scheme) + "', ";
        return "[" + list + "]";
    };
    std::string frames;
    std::string images = "<img src='" + at("127.0.0.1", "https") + "'>";
    std::string navigations;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        auto const target = at(hosts[i]);
        // Two detours for each spelling, both starting at the permitted web server: an HTTP
        // redirect, and a page whose script navigates away. The index in the path is the
        // spelling's place in `hosts`.
        m_web->on("GET", "/hop/" + std::to_string(i)).reply(302, "", {{"location", target}});
        m_web->on("GET", "/navigate/" + std::to_string(i))
            .reply(
                200, "<script>location.href = '" + target + "';</script>", {{"content-type", "text/html"}});
        frames += "<iframe src='" + target + "'></iframe>";
        images += "<img src='" + target + "'>";
        navigations += "<iframe src='/navigate/" + std::to_string(i) + "'></iframe><iframe src='/hop/"
            + std::to_string(i) + "'></iframe>";
    }
    // One spelling of each family is tried at the top: a call takes a second or two, and the
    // browser opens one websocket to a host at a time.
    std::vector<std::string> const some_hosts
        = {"127.0.0.1", "0x7f000001", "localhost.", "[::ffff:7f00:1]", "0.0.0.0", hosts.back()};
    // One page for each way a page makes the browser connect. A page fails the call only when the
    // gate refused a connection that page made, so each shows that its way goes through the gate.
    std::vector<std::pair<std::string, std::string>> const ways = {
        {"frames", frames},
        {"images", images},
        {"navigations and redirects of frames", navigations},
        {"scripts' fetches",
            "<script>Promise.all(" + list_of(hosts, "http")
                + ".map(url => fetch(url).catch(() => 0))).then(() => fetch('/settled/fetch'));</script>"},
        {"scripts' requests",
            "<script>Promise.all(" + list_of(hosts, "http")
                + ".map(url => new Promise(done => { const x = new XMLHttpRequest(); x.onloadend = done; "
                  "x.open('GET', url); x.send(); }))).then(() => fetch('/settled/xhr'));</script>"},
        {"websockets",
            "<script>for (const url of " + list_of(some_hosts, "ws") + ") new WebSocket(url);</script>"},
    };
    for (std::size_t i = 0; i < ways.size(); ++i) {
        m_web->on("GET", "/way/" + std::to_string(i))
            .reply(200, "<html><body><p>a page</p>" + ways[i].second + "</body></html>",
                {{"content-type", "text/html"}});
    }

    for (auto const& host : some_hosts) {
        SCOPED_TRACE("a redirect to " + host);
        // Turns the spelling back into its index, so "0x7f000001" opens /hop/4. Every entry of
        // `some_hosts` must also be in `hosts`, or the path would be one that was never
        // registered.
        auto const hop = std::ranges::find(hosts, host) - hosts.begin();
        expect_refused(call("read_page", {{"url", m_web->url("/hop/" + std::to_string(hop))}}));
    }
    for (std::size_t i = 0; i < ways.size(); ++i) {
        SCOPED_TRACE(ways[i].first);
        expect_refused(call("read_page", {{"url", m_web->url("/way/" + std::to_string(i))}}));
    }
    for (auto const& page : {"/hop/0", "/way/0"}) {
        SCOPED_TRACE(std::string("a screenshot of ") + page);
        expect_refused(call("screenshot", {{"url", m_web->url(page)}, {"session_id", "chat-1"}}));
    }
    // A refused screenshot must leave nothing behind, not even the chat's folder.
    EXPECT_FALSE(stdfs::exists(m_context.account_dir / "sessions" / "chat-1"));

    std::vector<std::string> asked;
    for (auto const& request : m_web->requests())
        asked.push_back(request.path);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        EXPECT_THAT(asked, ::testing::Contains("/hop/" + std::to_string(i)));
        EXPECT_THAT(asked, ::testing::Contains("/navigate/" + std::to_string(i)));
    }
    // Every request of the scripts was tried and ended.
    EXPECT_THAT(asked, ::testing::Contains("/settled/fetch"));
    EXPECT_THAT(asked, ::testing::Contains("/settled/xhr"));
    // Connections are checked apart from requests, because one that was opened and dropped before
    // sending any HTTP would leave the request log empty.
    EXPECT_EQ(node.accepted_connections(), 0U);
    EXPECT_TRUE(node.requests().empty());
}

} // namespace
