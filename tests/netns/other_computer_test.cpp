// The running node as another computer on the network reaches it: the node runs in a network
// namespace of its own, and its callers from elsewhere come from a second namespace joined to it by
// a veth pair. Its own 127.0.0.1 is the node's namespace's.

#include "server/http/server.hpp"

#include "tests/integration/running_node.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/raw_socket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qlm::test_support::NetnsPair;
using qlm::test_support::RawSocket;
using qlm::test_support::RunningNode;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each limit is waited for this long at most: far above the node's own few seconds, far below the
// minute it once took.
constexpr auto PATIENCE = 20s;

class OtherComputerTest : public ::testing::Test {
protected:
    // Peer addresses enough to take every slot that callers from elsewhere may hold, and two more:
    // one that is served beside a peer at its share, one that comes when every slot is taken.
    static int peer_addresses()
    {
        qlm::server::http::ServerOptions const defaults;
        auto const remote = defaults.max_connections - defaults.loopback_reserve;
        return static_cast<int>((remote + defaults.per_peer_requests - 1) / defaults.per_peer_requests) + 2;
    }

    void SetUp() override
    {
        auto pair = NetnsPair::make(peer_addresses());
        ASSERT_TRUE(pair) << "network namespaces cannot be made here, so there is no other computer to call "
                             "from: "
                          << pair.error();
        m_pair = std::move(*pair);
        ASSERT_TRUE(m_pair->enter_node());
    }

    void TearDown() override
    {
        m_node.reset();
        if (m_pair)
            m_pair->leave();
        m_pair.reset();
    }

    RunningNode& start(std::string const& bind = "0.0.0.0")
    {
        qlm::test_support::write_guest_config(root(), 0, bind);
        m_node.emplace(root());
        EXPECT_TRUE(m_node->wait_listening()) << m_node->log();
        return *m_node;
    }

    std::filesystem::path root() const { return m_dir.path() / "data"; }

    // A connection from the other computer's n-th address.
    std::unique_ptr<RawSocket> from_peer(std::size_t n = 0) const
    {
        auto fd = m_pair->connect_from_peer(m_pair->peer_addresses().at(n), m_node->port());
        EXPECT_GE(fd, 0) << "cannot connect from " << m_pair->peer_addresses().at(n);
        return std::make_unique<RawSocket>(RawSocket::Adopt {}, fd);
    }

    std::string host() const
    {
        return std::string(NetnsPair::NODE_ADDRESS) + ":" + std::to_string(m_node->port());
    }

    // A request on an open path whose body never comes: it holds its connection for as long as
    // the node waits for a body.
    std::string stalled_body() const
    {
        return "POST / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 100\r\n\r\nx";
    }

    qlm::test_support::TempDir m_dir;
    std::unique_ptr<NetnsPair> m_pair;
    std::optional<RunningNode> m_node;
};

// Whether the node has closed the connection within the patience, and what it said first.
std::string said_before_closing(RawSocket& raw)
{
    auto const said = raw.read_until_closed(PATIENCE);
    EXPECT_TRUE(raw.peer_closed()) << "still open; it said: " << said;
    return said;
}

TEST_F(OtherComputerTest, OnePeerCannotTakeTheSlotsOfEveryoneElse)
{
    start();
    qlm::server::http::ServerOptions const limits;
    // Kept alive after an answer, resting no longer than the node announced: never closed for room.
    std::vector<std::unique_ptr<RawSocket>> held;
    auto const hold = [&](std::unique_ptr<RawSocket> raw) {
        ASSERT_TRUE(raw->send("OPTIONS /mcp HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
        ASSERT_THAT(raw->read_until("\r\n\r\n", PATIENCE), StartsWith("HTTP/1.1 200 "));
        held.push_back(std::move(raw));
    };

    // One address up to its share of requests under way (heads that never end); one more request
    // from it waits its turn in vain and is told that the node is busy, while another address is
    // served.
    {
        std::vector<std::unique_ptr<RawSocket>> heads;
        for (std::size_t i = 0; i < limits.per_peer_requests; ++i) {
            heads.push_back(from_peer(0));
            ASSERT_TRUE(heads.back()->send("GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: never"));
        }
        auto over = from_peer(0);
        ASSERT_TRUE(over->send("GET / HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n"));
        auto const busy = said_before_closing(*over);
        EXPECT_THAT(busy, StartsWith("HTTP/1.1 503 "));
        EXPECT_THAT(busy, HasSubstr("Retry-After: 1\r\n"));
        auto other = from_peer(1);
        ASSERT_TRUE(other->send("GET / HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n"));
        EXPECT_THAT(said_before_closing(*other), StartsWith("HTTP/1.1 200 ")) << "another address is served";
    }

    // Every slot callers from elsewhere may take: the next one of them is refused, and this
    // computer's own callers still find the slots kept for them.
    std::size_t const remote = limits.max_connections - limits.loopback_reserve;
    for (std::size_t n = 2; held.size() < remote; ++n) {
        for (std::size_t i = 0; i < limits.per_peer_requests && held.size() < remote; ++i)
            hold(from_peer(n));
    }
    auto late = from_peer(static_cast<std::size_t>(peer_addresses() - 1));
    EXPECT_THAT(said_before_closing(*late), StartsWith("HTTP/1.1 503 "));
    auto own = std::make_unique<RawSocket>(m_node->port());
    ASSERT_TRUE(own->send(
        "GET /api/changes HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_node->port()) + "\r\n\r\n"));
    EXPECT_THAT(own->read_until("\"stamp\"", PATIENCE), StartsWith("HTTP/1.1 200 "));
    // Kept alive, it holds one of the slots kept for this computer.
    held.push_back(std::move(own));

    // A node that is full answers 503 at once, to this computer's callers too, instead of leaving
    // them in the queue.
    while (held.size() < limits.max_connections)
        hold(std::make_unique<RawSocket>(m_node->port()));
    RawSocket local(m_node->port());
    EXPECT_THAT(said_before_closing(local), StartsWith("HTTP/1.1 503 "));

    for (auto& raw : held)
        EXPECT_FALSE(raw->peer_closed()) << "a held connection was dropped";
    held.clear();
    bool served = false;
    for (int attempt = 0; attempt < 200 && !served; ++attempt) {
        served = m_node->request("GET", "/api/changes").status == 200;
        if (!served)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(served) << "the slots come back when their connections end";
}

TEST_F(OtherComputerTest, SilentAndSlowCallersAreCutOffSoon)
{
    start();
    struct Case {
        char const* name;
        std::string sent;
        char const* answer;
    };
    Case const cases[] = {
        {"nothing sent", "", ""},
        {"half a request line", "GET / HTT", ""},
        {"a request line without the rest of its head", "GET / HTTP/1.1\r\nHost: " + host() + "\r\n",
            "HTTP/1.1 408 "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto raw = from_peer();
        ASSERT_TRUE(raw->send(c.sent));
        auto const said = said_before_closing(*raw);
        if (*c.answer == '\0')
            EXPECT_EQ(said, "");
        else
            EXPECT_THAT(said, StartsWith(c.answer));
    }
}

TEST_F(OtherComputerTest, AKeylessBodyIsRefusedOnItsHeadAlone)
{
    start();
    qlm::test_support::put(root() / "accounts" / "guest" / "secrets.toml", "api_key_test = \"tok-1\"\n");
    auto const head = [&](std::string const& extra) {
        return "POST /api/agents/ann/avatar HTTP/1.1\r\nHost: " + host()
            + "\r\nContent-Type: image/png\r\nContent-Length: 8000000\r\n" + extra + "\r\n";
    };

    // Told before any byte of the body is asked for, and closed.
    auto asking = from_peer();
    ASSERT_TRUE(asking->send(head("Expect: 100-continue\r\n")));
    auto const refused = said_before_closing(*asking);
    EXPECT_THAT(refused, StartsWith("HTTP/1.1 401 "));
    EXPECT_THAT(refused, HasSubstr("access key required"));
    EXPECT_THAT(refused, Not(HasSubstr("100 Continue")));

    // A body sent without asking is not waited for.
    auto pushing = from_peer();
    ASSERT_TRUE(pushing->send(head("") + std::string(64 * 1024, 'b')));
    EXPECT_THAT(said_before_closing(*pushing), StartsWith("HTTP/1.1 401 "));

    // With the key, the same head is asked for its body.
    auto keyed = from_peer();
    ASSERT_TRUE(keyed->send(head("Authorization: Bearer tok-1\r\nExpect: 100-continue\r\n")));
    EXPECT_THAT(keyed->read_until("\r\n\r\n", PATIENCE), StartsWith("HTTP/1.1 100 Continue\r\n"));
}

TEST_F(OtherComputerTest, ALocalCallerOfANodeBoundToEveryIPv6AddressIsLoopback)
{
    start("::");
    // 127.0.0.1 reaches the node as ::ffff:127.0.0.1.
    auto const local = m_node->request("GET", "/api/sessions");
    EXPECT_EQ(local.status, 200) << local.body;

    auto remote = from_peer();
    ASSERT_TRUE(
        remote->send("GET /api/sessions HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n"));
    EXPECT_THAT(said_before_closing(*remote), StartsWith("HTTP/1.1 401 "));
}

} // namespace
