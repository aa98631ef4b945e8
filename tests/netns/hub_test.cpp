// The hub of network namespaces that the sync tests put their computers on: who reaches whom.

#include "core/process/process.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using qlm::test_support::NetnsHub;

std::string ip_output(std::vector<std::string> args)
{
    qlm::ProcessOptions options;
    options.program = "ip";
    options.args = std::move(args);
    auto ran = qlm::Process::run(std::move(options), {.time_limit = std::chrono::seconds(20)});
    EXPECT_TRUE(ran && ran->status.success());
    return ran ? ran->stdout_bytes : std::string();
}

// A listening socket made in the host's namespace, on every address there.
int listen_in(NetnsHub& hub, int host, std::uint16_t& port)
{
    EXPECT_TRUE(hub.enter(host));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    hub.leave();
    sockaddr_in address {};
    address.sin_family = AF_INET;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

bool reaches(NetnsHub const& hub, int from, std::string const& address, std::uint16_t port)
{
    int const fd = hub.connect_from(from, address, port, 2s);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

TEST(NetnsHub, HostsInALineReachOnlyTheirNeighbours)
{
    auto made = NetnsHub::make("hsync", 3, 2);
    ASSERT_TRUE(made) << "network namespaces cannot be made here: " << made.error();
    auto& hub = **made;
    ASSERT_EQ(hub.join(0, 0), "");
    ASSERT_EQ(hub.join(1, 0), "");
    ASSERT_EQ(hub.join(1, 1), "");
    ASSERT_EQ(hub.join(2, 1), "");
    EXPECT_NE(hub.host_name(0).find("hsync"), std::string::npos);
    EXPECT_NE(hub.host_name(0), hub.host_name(1));

    std::uint16_t port_a = 0;
    std::uint16_t port_c = 0;
    int const a = listen_in(hub, 0, port_a);
    int const c = listen_in(hub, 2, port_c);
    EXPECT_TRUE(reaches(hub, 1, NetnsHub::address(0, 0), port_a));
    EXPECT_TRUE(reaches(hub, 1, NetnsHub::address(2, 1), port_c));
    EXPECT_FALSE(reaches(hub, 2, NetnsHub::address(0, 0), port_a));
    EXPECT_FALSE(reaches(hub, 0, NetnsHub::address(2, 1), port_c));

    // Even with routes through the middle host, it passes nothing on.
    ip_output({"-n", hub.host_name(2), "route", "add", "10.201.0.0/24", "via", NetnsHub::address(1, 1)});
    ip_output({"-n", hub.host_name(0), "route", "add", "10.201.1.0/24", "via", NetnsHub::address(1, 0)});
    EXPECT_FALSE(reaches(hub, 2, NetnsHub::address(0, 0), port_a));

    for (auto const& name : {hub.hub_name(), hub.host_name(0), hub.host_name(1), hub.host_name(2)}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ip_output({"-n", name, "route", "show", "default"}), "");
        EXPECT_EQ(ip_output({"netns", "exec", name, "sysctl", "-n", "net.ipv4.ip_forward"}), "0\n");
    }

    // A pulled cable, then put back.
    ASSERT_EQ(hub.set_link(0, 0, false), "");
    EXPECT_FALSE(reaches(hub, 1, NetnsHub::address(0, 0), port_a));
    ASSERT_EQ(hub.set_link(0, 0, true), "");
    EXPECT_TRUE(reaches(hub, 1, NetnsHub::address(0, 0), port_a));
    ::close(a);
    ::close(c);
}

} // namespace
