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
using test_support::RawSocket;
using test_support::RunningNode;
using test_support::TempDir;

// A connection to the node's port from `from` to `to`, both of one family.
int connect_between(int family, std::string const& from, std::string const& to, std::uint16_t port)
{
    int const fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool made = false;
    if (family == AF_INET) {
        sockaddr_in source {.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
        sockaddr_in target {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {}, .sin_zero = {}};
        ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
        ::inet_pton(AF_INET, to.c_str(), &target.sin_addr);
        made = ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0
            && ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    } else {
        sockaddr_in6 target {};
        target.sin6_family = AF_INET6;
        target.sin6_port = htons(port);
        ::inet_pton(AF_INET6, to.c_str(), &target.sin6_addr);
        made = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    }
    if (!made) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The status line and body of one GET on the connection.
std::string get_over(int fd, std::string const& path)
{
    RawSocket raw(RawSocket::Adopt {}, fd);
    EXPECT_TRUE(raw.send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    auto const said = raw.read_until_closed();
    auto const line_end = said.find("\r\n");
    auto const body_at = said.find("\r\n\r\n");
    if (line_end == std::string::npos || body_at == std::string::npos)
        return said;
    return said.substr(0, line_end) + " " + said.substr(body_at + 4);
}

class FsPeers : public ::testing::Test {
protected:
    void start(std::string const& bind)
    {
        put(m_dir.path() / "data" / "accounts" / "guest" / "config.toml",
            "[node]\nid = \"node-test\"\nname = \"Test node\"\n[server]\nbind = \"" + bind
                + "\"\nport = 0\nrequire_auth = false\n[media]\ndefaults_fixed = true\n");
        put(m_dir.path() / "drop.txt", "dropped");
        m_node.emplace(m_dir.path() / "data");
        ASSERT_TRUE(m_node->wait_listening()) << m_node->log();
    }

    std::string file_path() const { return "/api/fs/file?path=" + (m_dir.path() / "drop.txt").string(); }

    TempDir m_dir;
    std::optional<RunningNode> m_node;
};

TEST_F(FsPeers, EveryLoopbackAddressOfIPv4IsThisComputer)
{
    start("0.0.0.0");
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
    start("::");
    // A listener on "::" sees a caller of 127.0.0.1 as ::ffff:127.0.0.1.
    auto const mapped
        = get_over(connect_between(AF_INET, "127.0.0.1", "127.0.0.1", m_node->port()), "/api/fs/dirs");
    EXPECT_EQ(mapped, R"(HTTP/1.1 403 Forbidden {"error":"folders are chosen on the computer itself"})");
    auto const mapped_file
        = get_over(connect_between(AF_INET, "127.0.0.1", "127.0.0.1", m_node->port()), file_path());
    EXPECT_EQ(mapped_file, R"(HTTP/1.1 403 Forbidden {"error":"files are attached on the computer itself"})");
    auto const own = get_over(connect_between(AF_INET6, "", "::1", m_node->port()), file_path());
    EXPECT_EQ(own, "HTTP/1.1 200 OK dropped");
}

} // namespace

} // namespace fs_peers_test
