// Bodies sent from another computer to the routes that need no access key: what their heads
// already refuse is answered at once, none of the body is asked for or held, and this computer's
// own uploads go on meanwhile. The node runs in a network namespace of its own; the other computer
// is a second one joined to it by a veth pair.

#include "core/json/json.hpp"
#include "tests/netns/namespace_node.hpp"
#include "tests/support/raw_socket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

namespace qlm::test_support::keyless_bodies_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A process's peak resident memory since it was last reset, in KiB; -1 when /proc does not say.
long peak_kib(std::string const& pid)
{
    std::ifstream in("/proc/" + pid + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    }
    return -1;
}

class KeylessBodies : public NamespaceNodeTest {
protected:
    // A node of a sync team, whose key the other computer does not have.
    void prepare() override
    {
        put(root() / "accounts" / "guest" / "secrets.toml",
            "sync_team_key = \"202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f\"\n");
    }

    std::unique_ptr<RawSocket> from_elsewhere() const
    {
        auto fd = m_pair->connect_from_peer(m_pair->peer_addresses().at(0), m_node->port());
        EXPECT_GE(fd, 0);
        return std::make_unique<RawSocket>(RawSocket::Adopt {}, fd);
    }

    std::string head(std::string const& request_line, std::string const& more) const
    {
        return request_line + " HTTP/1.1\r\nHost: " + std::string(NetnsPair::NODE_ADDRESS) + ":"
            + std::to_string(m_node->port()) + "\r\n" + more + "\r\n";
    }
};

TEST_F(KeylessBodies, AStrangersPushIsAnsweredAtOnceAndNeverRead)
{
    std::size_t const declared = 100'000'000;
    auto stranger = from_elsewhere();
    ASSERT_TRUE(stranger->send(head("POST /api/sync/peer/push",
        "x-qlm-node: n\r\nx-qlm-ts: 1\r\nx-qlm-sig: 00\r\nContent-Length: " + std::to_string(declared)
            + "\r\n")));
    // Answered on the head alone: no byte of the body is sent yet.
    auto const refused = stranger->read_until(R"("})");
    EXPECT_THAT(refused, StartsWith("HTTP/1.1 401 "));
    EXPECT_THAT(refused, HasSubstr(R"({"error":"peer signature rejected"})"));

    // Meanwhile the person's own upload of 40 MiB finds all the room it needs.
    http::Headers const as_json {{"content-type", "application/json"}};
    ASSERT_EQ(
        m_node->request("POST", "/api/agents", as_json, R"({"slug":"maya","spec":{"name":"Maya"}})").status,
        200);
    auto const chat = m_node->request("POST", "/api/sessions", as_json, R"({"agent":"maya"})");
    ASSERT_EQ(chat.status, 200) << chat.body;
    auto const id = std::string(QLM_MUST(json::parse(chat.body))["id"].as_string().value_or(""));
    auto const upload = m_node->request("POST", "/api/sessions/" + id + "/files",
        {{"content-type", "application/octet-stream"}, {"x-filename", "scan.bin"}},
        std::string(40 * 1024 * 1024, 'p'));
    EXPECT_EQ(upload.status, 200) << upload.body;

    // The stranger's body, sent now, is not held: the node's peak resident memory, counted afresh,
    // stays far below it, and the node ends the connection long before it is all sent.
    auto const node_pid = std::to_string(m_node->pid());
    std::ofstream("/proc/" + node_pid + "/clear_refs") << "5";
    auto const before = peak_kib(node_pid);
    ASSERT_GT(before, 0);
    std::string const piece(1024 * 1024, 'b');
    std::size_t sent = 0;
    while (sent < declared && stranger->send(std::string_view(piece).substr(0, declared - sent)))
        sent += std::min(piece.size(), declared - sent);
    EXPECT_LT(sent, declared);
    EXPECT_LT(peak_kib(node_pid) - before, 16 * 1024);
}

// Under the server's default limit, each of these bodies would be read and held whole before its
// route looked at it.
TEST_F(KeylessBodies, EveryRouteWithoutAKeyRefusesWhatItsHeadTells)
{
    auto const made = m_node->request("POST", "/api/triggers", {{"content-type", "application/json"}},
        R"({"id":"news","kind":"webhook","agent":"maya","prompt":"{{body}}","token":"24-characters-long-token"})");
    ASSERT_EQ(made.status, 200) << made.body;
    std::string const body = "Content-Length: 2000000\r\nExpect: 100-continue\r\n";
    struct Case {
        char const* name;
        std::string head;
        char const* status;
        char const* text;
    };
    Case const cases[] = {
        {"a peer's manifest unsigned", head("POST /api/sync/peer/manifest", body), "HTTP/1.1 401 ",
            R"({"error":"peer signature rejected"})"},
        {"a hook with the wrong token", head("POST /api/hooks/news?token=wrong-token-of-24-chars", body),
            "HTTP/1.1 401 ", ""},
        {"a hook with the wrong bearer", head("POST /api/hooks/news", "Authorization: Bearer x\r\n" + body),
            "HTTP/1.1 401 ", ""},
        {"a hook nobody made", head("POST /api/hooks/none", body), "HTTP/1.1 404 ", ""},
        {"a phone event without its key", head("POST /api/phone/events?key=0", body), "HTTP/1.1 401 ", ""},
        {"a tool call without a key", head("POST /mcp", "Authorization: Bearer not-a-key\r\n" + body),
            "HTTP/1.1 401 ", "A key is required."},
        // These read no body at all.
        {"the Google callback", head("GET /api/oauth/google/callback?code=c&state=s", body), "HTTP/1.1 200 ",
            "sign-in state unknown or already used"},
        {"a web page", head("POST /index.html", body), "HTTP/1.1 200 ", "<"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto raw = from_elsewhere();
        ASSERT_TRUE(raw->send(c.head));
        auto const said = raw->read_until_closed();
        EXPECT_TRUE(raw->peer_closed()) << "still open; it said: " << said;
        EXPECT_THAT(said, StartsWith(c.status));
        EXPECT_THAT(said, HasSubstr(c.text));
        EXPECT_THAT(said, Not(HasSubstr("100 Continue")));
    }

    // The right token is asked for its body and takes it.
    auto keyed = from_elsewhere();
    ASSERT_TRUE(keyed->send(head("POST /api/hooks/news",
        "Authorization: Bearer 24-characters-long-token\r\nContent-Length: 4\r\nExpect: 100-continue\r\n")));
    EXPECT_THAT(keyed->read_until("\r\n\r\n"), StartsWith("HTTP/1.1 100 Continue\r\n"));
    ASSERT_TRUE(keyed->send("ping"));
    EXPECT_THAT(keyed->read_until(R"("ok":true)"), HasSubstr(R"({"accepted":true,"ok":true})"));
}

} // namespace
} // namespace qlm::test_support::keyless_bodies_test
