#pragma once

// Another computer for tests and benchmarks: two network namespaces of their own joined by a veth
// pair, "node" (10.200.7.1) and "peer" (10.200.7.2 and any further addresses asked for). Nothing of
// it is seen outside the two namespaces; both go when the object goes. Needs the right to make
// namespaces (root); `NetnsPair::make` says why when it cannot.

#include "core/process/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qlm::test_support {

// Runs `ip` with the arguments: the error text of a failed step, empty when it went.
inline std::string run_ip(std::vector<std::string> args)
{
    ProcessOptions options;
    options.program = "ip";
    auto const what = "ip " + args.front();
    options.args = std::move(args);
    auto ran = Process::run(std::move(options), {.time_limit = std::chrono::seconds(20)});
    if (!ran)
        return ran.error().full_text();
    if (!ran->status.success())
        return what + ": " + ran->stderr_bytes;
    return {};
}

// A TCP socket made in the namespace `netns_fd` refers to; -1 when it cannot be made. The calling
// thread stays where it was.
inline int tcp_socket_in(int netns_fd)
{
    int const back = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (back < 0 || ::setns(netns_fd, CLONE_NEWNET) != 0) {
        if (back >= 0)
            ::close(back);
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setns(back, CLONE_NEWNET);
    ::close(back);
    return fd;
}

class NetnsPair {
public:
    static constexpr char const* NODE_ADDRESS = "10.200.7.1";

    // The pair with `peer_addresses` addresses on the peer's side (10.200.7.2 and on), or the
    // reason it cannot be made.
    static std::expected<std::unique_ptr<NetnsPair>, std::string> make(int peer_addresses = 1)
    {
        static std::atomic<int> counter {0};
        auto const stem = "qlm-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        std::unique_ptr<NetnsPair> pair(new NetnsPair(stem));
        if (auto failed = pair->set_up(peer_addresses); !failed.empty())
            return std::unexpected(failed);
        return pair;
    }

    NetnsPair(NetnsPair const&) = delete;
    NetnsPair& operator=(NetnsPair const&) = delete;
    ~NetnsPair()
    {
        for (int fd : {m_node_fd, m_peer_fd, m_own_fd}) {
            if (fd >= 0)
                ::close(fd);
        }
        // Deleting a namespace takes its end of the veth pair with it, and so the other end.
        for (auto const& name : m_made)
            ip({"netns", "del", name});
    }

    std::string const& node_name() const { return m_node; }
    std::string const& peer_name() const { return m_peer; }

    // The peer's addresses, 10.200.7.2 first.
    std::vector<std::string> const& peer_addresses() const { return m_peer_addresses; }

    // Moves the calling thread into the node's namespace (sockets it makes, programs it starts and
    // the node's 127.0.0.1 are there) until `leave`.
    bool enter_node() { return ::setns(m_node_fd, CLONE_NEWNET) == 0; }
    void leave() { ::setns(m_own_fd, CLONE_NEWNET); }

    // A TCP connection from the peer's `from` address to the node's address and `port`; -1 when
    // it cannot be made. The socket lives in the peer's namespace; the calling thread stays where
    // it was.
    int connect_from_peer(std::string const& from, std::uint16_t port) const
    {
        int fd = tcp_socket_in(m_peer_fd);
        if (fd < 0)
            return -1;
        sockaddr_in source {};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
        sockaddr_in target {};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        ::inet_pton(AF_INET, NODE_ADDRESS, &target.sin_addr);
        // A node whose queue is full is not waited for long.
        timeval limit {.tv_sec = 5, .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0
            || ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

private:
    explicit NetnsPair(std::string const& stem)
        : m_node(stem + "-node")
        , m_peer(stem + "-peer")
    {
    }

    // The error text of a failed step, empty when every step went.
    static std::string ip(std::vector<std::string> args) { return run_ip(std::move(args)); }

    std::string set_up(int peer_addresses)
    {
        for (auto const& name : {m_node, m_peer}) {
            if (auto failed = ip({"netns", "add", name}); !failed.empty())
                return failed;
            m_made.push_back(name);
        }
        std::vector<std::vector<std::string>> steps = {
            {"link", "add", "qlm-node", "netns", m_node, "type", "veth", "peer", "name", "qlm-peer", "netns",
                m_peer},
            {"-n", m_node, "link", "set", "lo", "up"},
            {"-n", m_peer, "link", "set", "lo", "up"},
            {"-n", m_node, "addr", "add", std::string(NODE_ADDRESS) + "/24", "dev", "qlm-node"},
            {"-n", m_node, "link", "set", "qlm-node", "up"},
            {"-n", m_peer, "link", "set", "qlm-peer", "up"},
        };
        for (int n = 0; n < peer_addresses; ++n) {
            m_peer_addresses.push_back("10.200.7." + std::to_string(2 + n));
            steps.push_back(
                {"-n", m_peer, "addr", "add", m_peer_addresses.back() + "/24", "dev", "qlm-peer"});
        }
        for (auto& step : steps) {
            if (auto failed = ip(std::move(step)); !failed.empty())
                return failed;
        }
        m_own_fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        m_node_fd = ::open(("/run/netns/" + m_node).c_str(), O_RDONLY | O_CLOEXEC);
        m_peer_fd = ::open(("/run/netns/" + m_peer).c_str(), O_RDONLY | O_CLOEXEC);
        if (m_own_fd < 0 || m_node_fd < 0 || m_peer_fd < 0)
            return "cannot open the namespaces";
        return {};
    }

    std::string m_node;
    std::string m_peer;
    std::vector<std::string> m_made;
    std::vector<std::string> m_peer_addresses;
    int m_own_fd = -1;
    int m_node_fd = -1;
    int m_peer_fd = -1;
};

// Several computers on private networks: a hub namespace holds one bridge per network, and every
// host namespace is joined to the networks asked for by a veth pair whose hub end sits on that
// bridge. Network n is 10.201.n.0/24 and host h has 10.201.n.(h + 1) on it. Forwarding is off in
// every namespace, so a host on two networks passes nothing from one to the other, and no
// namespace has a route to this machine's own network. Names carry the caller's tag, the process
// and a counter, so runs at the same moment never meet. Everything goes when the object goes.
class NetnsHub {
public:
    // The hub with `hosts` hosts and `networks` bridges, nobody joined yet; or the reason it
    // cannot be made (making namespaces needs root).
    static std::expected<std::unique_ptr<NetnsHub>, std::string> make(
        std::string const& tag, int hosts, int networks)
    {
        static std::atomic<int> counter {0};
        auto const stem = "qlm-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        std::unique_ptr<NetnsHub> hub(new NetnsHub(stem));
        if (auto failed = hub->set_up(hosts, networks); !failed.empty())
            return std::unexpected(failed);
        return hub;
    }

    NetnsHub(NetnsHub const&) = delete;
    NetnsHub& operator=(NetnsHub const&) = delete;
    ~NetnsHub()
    {
        for (int fd : m_host_fds) {
            if (fd >= 0)
                ::close(fd);
        }
        if (m_own_fd >= 0)
            ::close(m_own_fd);
        // A namespace takes its veth ends with it, and so their other ends.
        for (auto const& name : m_made)
            run_ip({"netns", "del", name});
    }

    // Host `host`'s address on network `network`, joined or not.
    static std::string address(int host, int network)
    {
        return "10.201." + std::to_string(network) + "." + std::to_string(host + 1);
    }

    std::string const& host_name(int host) const { return m_hosts.at(static_cast<std::size_t>(host)); }
    std::string const& hub_name() const { return m_hub; }

    // Joins the host to the network; the error text of a failed step, empty when it went.
    std::string join(int host, int network)
    {
        auto const inside = device(network);
        auto const outside = hub_device(host, network);
        std::vector<std::vector<std::string>> steps = {
            {"link", "add", outside, "netns", m_hub, "type", "veth", "peer", "name", inside, "netns",
                host_name(host)},
            {"-n", m_hub, "link", "set", outside, "master", bridge(network)},
            {"-n", m_hub, "link", "set", outside, "up"},
            {"-n", host_name(host), "addr", "add", address(host, network) + "/24", "dev", inside},
            {"-n", host_name(host), "link", "set", inside, "up"},
        };
        for (auto& step : steps) {
            if (auto failed = run_ip(std::move(step)); !failed.empty())
                return failed;
        }
        return {};
    }

    // Takes the host's link to the network down (a cable pulled) or up again.
    std::string set_link(int host, int network, bool up)
    {
        return run_ip({"-n", m_hub, "link", "set", hub_device(host, network), up ? "up" : "down"});
    }

    // Moves the calling thread into the host's namespace (sockets it makes and programs it starts
    // are there) until `leave`.
    bool enter(int host) { return ::setns(m_host_fds.at(static_cast<std::size_t>(host)), CLONE_NEWNET) == 0; }
    void leave() { ::setns(m_own_fd, CLONE_NEWNET); }

    // A TCP connection from the host to `address`:`port`, made within `limit`; -1 when it cannot be
    // made. The calling thread stays where it was.
    int connect_from(int host, std::string const& address, std::uint16_t port,
        std::chrono::seconds limit = std::chrono::seconds(5)) const
    {
        int fd = tcp_socket_in(m_host_fds.at(static_cast<std::size_t>(host)));
        if (fd < 0)
            return -1;
        timeval tv {.tv_sec = static_cast<time_t>(limit.count()), .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in target {};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // In the hub's namespace: the network's bridge, and the hub end of the host's link to it.
    static std::string bridge(int network) { return "br" + std::to_string(network); }
    static std::string hub_device(int host, int network)
    {
        return "h" + std::to_string(host) + "n" + std::to_string(network);
    }

private:
    explicit NetnsHub(std::string stem)
        : m_stem(std::move(stem))
        , m_hub(m_stem + "-hub")
    {
    }

    static std::string device(int network) { return "net" + std::to_string(network); }

    // Forwarding off for IPv4 and IPv6, whatever the defaults of new namespaces are.
    static std::string forwarding_off(std::string const& name)
    {
        ProcessOptions options;
        options.program = "ip";
        options.args = {"netns", "exec", name, "sysctl", "-q", "-w", "net.ipv4.ip_forward=0",
            "net.ipv6.conf.all.forwarding=0"};
        auto ran = Process::run(std::move(options), {.time_limit = std::chrono::seconds(20)});
        if (!ran)
            return ran.error().full_text();
        if (!ran->status.success())
            return "sysctl: " + ran->stderr_bytes;
        return {};
    }

    std::string add_namespace(std::string const& name)
    {
        if (auto failed = run_ip({"netns", "add", name}); !failed.empty())
            return failed;
        m_made.push_back(name);
        if (auto failed = run_ip({"-n", name, "link", "set", "lo", "up"}); !failed.empty())
            return failed;
        return forwarding_off(name);
    }

    std::string set_up(int hosts, int networks)
    {
        if (auto failed = add_namespace(m_hub); !failed.empty())
            return failed;
        for (int n = 0; n < networks; ++n) {
            for (auto step : std::vector<std::vector<std::string>> {
                     {"-n", m_hub, "link", "add", bridge(n), "type", "bridge"},
                     {"-n", m_hub, "link", "set", bridge(n), "up"},
                 }) {
                if (auto failed = run_ip(std::move(step)); !failed.empty())
                    return failed;
            }
        }
        m_own_fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        for (int h = 0; h < hosts; ++h) {
            m_hosts.push_back(m_stem + "-h" + std::to_string(h));
            if (auto failed = add_namespace(m_hosts.back()); !failed.empty())
                return failed;
            m_host_fds.push_back(::open(("/run/netns/" + m_hosts.back()).c_str(), O_RDONLY | O_CLOEXEC));
            if (m_host_fds.back() < 0)
                return "cannot open the namespace " + m_hosts.back();
        }
        if (m_own_fd < 0)
            return "cannot open this thread's namespace";
        return {};
    }

    std::string m_stem;
    std::string m_hub;
    std::vector<std::string> m_hosts;
    std::vector<std::string> m_made;
    std::vector<int> m_host_fds;
    int m_own_fd = -1;
};

// A network namespace of its own with nothing but its loopback up: what runs in it reaches no
// other computer and no other 127.0.0.1. It goes when the object goes.
class LoopbackNetns {
public:
    // The namespace, or the reason it cannot be made.
    static std::expected<std::unique_ptr<LoopbackNetns>, std::string> make()
    {
        static std::atomic<int> counter {0};
        std::unique_ptr<LoopbackNetns> made(
            new LoopbackNetns("qlm-" + std::to_string(::getpid()) + "-lo-" + std::to_string(counter++)));
        if (auto failed = made->set_up(); !failed.empty())
            return std::unexpected(failed);
        return made;
    }

    LoopbackNetns(LoopbackNetns const&) = delete;
    LoopbackNetns& operator=(LoopbackNetns const&) = delete;
    ~LoopbackNetns()
    {
        for (int fd : {m_fd, m_own_fd}) {
            if (fd >= 0)
                ::close(fd);
        }
        if (m_made)
            run_ip({"netns", "del", m_name});
    }

    // Moves the calling thread into the namespace (sockets it makes and programs it starts are
    // there) until `leave`.
    bool enter() { return ::setns(m_fd, CLONE_NEWNET) == 0; }
    void leave() { ::setns(m_own_fd, CLONE_NEWNET); }

private:
    explicit LoopbackNetns(std::string name)
        : m_name(std::move(name))
    {
    }

    std::string set_up()
    {
        if (auto failed = run_ip({"netns", "add", m_name}); !failed.empty())
            return failed;
        m_made = true;
        if (auto failed = run_ip({"-n", m_name, "link", "set", "lo", "up"}); !failed.empty())
            return failed;
        m_own_fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        m_fd = ::open(("/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
        if (m_own_fd < 0 || m_fd < 0)
            return "cannot open the namespace";
        return {};
    }

    std::string m_name;
    bool m_made = false;
    int m_fd = -1;
    int m_own_fd = -1;
};

} // namespace qlm::test_support
