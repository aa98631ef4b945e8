// Connections of another computer that rest between requests do not keep its next callers out:
// the node runs in a network namespace of its own and is called from a second one.

#include "core/process/process.hpp"
#include "server/http/listener.hpp"
#include "server/http/server.hpp"
#include "tests/netns/namespace_node.hpp"
#include "tests/support/raw_socket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qlm::test_support::NamespaceNodeTest;
using qlm::test_support::NetnsPair;
using qlm::test_support::RawSocket;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char CLIENTS[] = QLM_SOURCE_DIR "/tests/netns/mcp_clients.mjs";
constexpr int SDK_CLIENTS = 16;

std::unique_ptr<RawSocket> from_peer(NetnsPair const& pair, std::uint16_t port)
{
    auto const fd = pair.connect_from_peer(pair.peer_addresses().front(), port);
    EXPECT_GE(fd, 0) << "cannot connect from " << pair.peer_addresses().front();
    return std::make_unique<RawSocket>(RawSocket::Adopt {}, fd);
}

using RestingConnections = NamespaceNodeTest;

// A peer holding its whole share of kept-alive connections, each answered and now resting, still
// has a crowd of MCP programs served at once.
TEST_F(RestingConnections, DoNotKeepTheSameComputersNextCallersOut)
{
    auto const key = make_key("programs");
    ASSERT_FALSE(key.empty());
    auto const host = std::string(NetnsPair::NODE_ADDRESS) + ":" + std::to_string(m_node->port());
    std::vector<std::unique_ptr<RawSocket>> resting;
    for (std::size_t i = 0; i < qlm::server::http::ServerOptions {}.per_peer_requests; ++i) {
        SCOPED_TRACE(i);
        resting.push_back(from_peer(*m_pair, m_node->port()));
        ASSERT_TRUE(resting.back()->send("OPTIONS /mcp HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
        ASSERT_THAT(resting.back()->read_until("\r\n\r\n"), StartsWith("HTTP/1.1 200 "));
    }

    qlm::ProcessOptions options;
    options.program = "ip";
    options.args = {"netns", "exec", m_pair->peer_name(), "node", CLIENTS};
    options.env = {{"QLM_MCP_URL", "http://" + host + "/mcp"}, {"QLM_MCP_KEY", key},
        {"QLM_MCP_CLIENTS", std::to_string(SDK_CLIENTS)}};
    auto ran = qlm::Process::run(std::move(options), {.time_limit = 120s});
    ASSERT_TRUE(ran) << ran.error().full_text();
    ASSERT_TRUE(ran->status.success()) << ran->stdout_bytes << ran->stderr_bytes << m_node->log();
    auto const said = qlm::json::parse(ran->stdout_bytes);
    ASSERT_TRUE(said) << ran->stdout_bytes;
    auto const lists = said->as_array();
    ASSERT_TRUE(lists);
    EXPECT_EQ(lists->size(), static_cast<std::size_t>(SDK_CLIENTS)) << ran->stdout_bytes;
}

// Heads that never end hold their address's turns: its share is soon full, and every further
// request from it is answered 503 (after waiting its turn in vain), while this computer's own
// callers are still answered.
TEST(SlowHeads, StillMeetTheCapAndLoopbackIsAnswered)
{
    constexpr std::size_t HEADS = 300;
    // Sent together, then read: few enough that their connections stay below the caps.
    constexpr std::size_t BATCH = 100;
    auto pair = NetnsPair::make(1);
    ASSERT_TRUE(pair) << "network namespaces cannot be made here: " << pair.error();
    ASSERT_TRUE((*pair)->enter_node());
    qlm::server::http::ServerOptions options;
    // Heads wait for as long as the test runs.
    options.header_timeout = 1h;
    auto listener = QLM_MUST(qlm::server::http::Listener::bind("0.0.0.0", 0));
    auto server = QLM_MUST(qlm::server::http::Server::start(std::move(listener),
        {.admit = [](auto const&) { return qlm::server::http::Admission {}; },
            .handle = [](auto&) { return qlm::server::http::Response::plain_text(200, "served"); }},
        options));
    auto const port = server->port();
    auto const slow_head = [&] {
        auto raw = from_peer(**pair, port);
        EXPECT_TRUE(raw->send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: never"));
        return raw;
    };

    std::vector<std::unique_ptr<RawSocket>> held;
    while (held.size() < options.per_peer_requests)
        held.push_back(slow_head());
    for (int wait = 0; wait < 2000 && server->remote_requests() < held.size(); ++wait)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server->remote_requests(), held.size());

    std::size_t refused = 0;
    for (std::size_t sent = held.size(); sent < HEADS;) {
        std::vector<std::unique_ptr<RawSocket>> batch;
        for (; batch.size() < BATCH && sent < HEADS; ++sent)
            batch.push_back(slow_head());
        for (auto& raw : batch) {
            auto const said = raw->read_until_closed();
            EXPECT_THAT(said, StartsWith("HTTP/1.1 503 "));
            EXPECT_THAT(said, HasSubstr("Retry-After: "));
            EXPECT_TRUE(raw->peer_closed());
            ++refused;
        }
    }
    EXPECT_EQ(refused, HEADS - options.per_peer_requests);

    RawSocket local(port);
    ASSERT_TRUE(local.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_THAT(local.read_until_closed(), HasSubstr("\r\n\r\nserved"));
    for (auto& raw : held)
        EXPECT_FALSE(raw->peer_closed()) << "a slow head lost its slot";

    server.reset();
    (*pair)->leave();
}

} // namespace
