// The folder browser and dropped files answer only a peer that is this computer itself, judged by
// the connection's own address: 127.0.0.0/8 and ::1, not an IPv4 address in IPv6 form.

#include "tests/integration/running_node.hpp"
#include "tests/support/raw_socket.hpp"
#include "tests/support/scratch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

namespace fs_peers_test {

namespace {

using namespace qlm;
using test_support::put;
using test_support::connect_between;
using test_support::RawSocket;
using test_support::RunningNode;
using test_support::TempDir;

// The status line and body of one GET on the connection.
std::string get_over(int fd, std::string const& path)
{
    // Takes over the descriptor from connect_between, so each call needs a fresh connection.
    RawSocket raw(RawSocket::Adopt {}, fd);
    // "Connection: close" makes the server hang up after its answer. Without it read_until_closed
    // would wait on a connection that is kept open.
    EXPECT_TRUE(raw.send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    return test_support::status_and_body(raw.read_until_closed());
}

class FsPeers : public ::testing::Test {
protected:
    // Called by each test instead of a SetUp, because the address to listen on is what differs
    // between them.
    void start(std::string const& bind)
    {
        put(m_dir.path() / "data" / "accounts" / "guest" / "config.toml",
            "[node]\nid = \"node-test\"\nname = \"Test node\"\n[server]\nbind = \"" + bind
                + "\"\nport = 0\nrequire_auth = false\n[media]\ndefaults_fixed = true\n");
        put(m_dir.path() / "drop.txt", "dropped");
        m_node.emplace(m_dir.path() / "data");
        ASSERT_TRUE(m_node->wait_listening()) << m_node->log();
    }

    // The path goes into the query as it is, so it must not hold characters that need escaping
    // there.
    std::string file_path() const { return "/api/fs/file?path=" + (m_dir.path() / "drop.txt").string(); }

    TempDir m_dir;
    std::optional<RunningNode> m_node;
};

TEST_F(FsPeers, EveryLoopbackAddressOfIPv4IsThisComputer)
{
    // Listens on all IPv4 addresses, so nothing but the caller's own address can decide the
    // answer.
    start("0.0.0.0");
    // The second address shows that the whole 127 block counts, not just 127.0.0.1.
    for (auto const* from : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(from);
        auto const dirs
            = get_over(connect_between(AF_INET, from, "127.0.0.1", m_node->port()), "/api/fs/dirs?path=/");
        EXPECT_TRUE(dirs.starts_with("HTTP/1.1 200 ")) << dirs;
        auto const file = get_over(connect_between(AF_INET, from, "127.0.0.1", m_node->port()), file_path());
        EXPECT_EQ(file, "HTTP/1.1 200 OK dropped");
    }
}

TEST_F(FsPeers, AnIPv4AddressInIPv6FormIsRefusedAndIPv6LoopbackServed)
{
    // This one socket takes callers of both families, so the refused and the served peer reach the
    // same listener.
    start("::");
    // A listener on "::" sees a caller of 127.0.0.1 as ::ffff:127.0.0.1.
    auto const mapped
        = get_over(connect_between(AF_INET, "127.0.0.1", "127.0.0.1", m_node->port()), "/api/fs/dirs");
    // Folders and files refuse with different messages, so both are checked word for word.
    EXPECT_EQ(mapped, R"(HTTP/1.1 403 Forbidden {"error":"folders are chosen on the computer itself"})");
    auto const mapped_file
        = get_over(connect_between(AF_INET, "127.0.0.1", "127.0.0.1", m_node->port()), file_path());
    EXPECT_EQ(mapped_file, R"(HTTP/1.1 403 Forbidden {"error":"files are attached on the computer itself"})");
    // The same file is served to ::1, so the refusals above come from the form of the address and
    // not from the path.
    auto const own = get_over(connect_between(AF_INET6, "", "::1", m_node->port()), file_path());
    EXPECT_EQ(own, "HTTP/1.1 200 OK dropped");
}

} // namespace

} // namespace fs_peers_test
