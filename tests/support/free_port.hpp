#pragma once

#include "core/process/process.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace qlm::test_support {

namespace detail {

// A socket bound to a port of 127.0.0.1 that the system picks, never listened on.
class BoundPort {
public:
    BoundPort(BoundPort const&) = delete;
    BoundPort& operator=(BoundPort const&) = delete;
    ~BoundPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // None when the system gave no port.
    std::optional<std::uint16_t> port() const { return m_port; }
    std::string url(std::string_view path = "") const
    {
        return fmt::format("http://127.0.0.1:{}{}", m_port.value_or(0), path);
    }

protected:
    explicit BoundPort(bool shared)
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        int const on = 1;
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd >= 0 && (!shared || ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0)
            && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }

private:
    int m_fd;
    std::optional<std::uint16_t> m_port;
};

} // namespace detail

// A port on 127.0.0.1 where every connection is refused for as long as this lives: bound, never
// listened on, so no other test can take it meanwhile.
class ClosedPort : public detail::BoundPort {
public:
    ClosedPort()
        : BoundPort(false)
    {
    }
};

// A port on 127.0.0.1 kept for a server the test starts on it. Bound with SO_REUSEADDR and never
// listened on: while this lives, no other test's bind and no connection's source port takes it,
// yet a server that binds with SO_REUSEADDR, as nginx, sshd, Python's servers and the node do,
// still can. Keep it until the server listens.
class HeldPort : public detail::BoundPort {
public:
    HeldPort()
        : BoundPort(true)
    {
    }
};

// Whether anything on 127.0.0.1 takes a connection on `port`.
inline bool accepts(std::uint16_t port)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool const connected
        = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return connected;
}

namespace detail {

// The inodes of `pid`'s open sockets, as /proc names them: "socket:[inode]".
inline std::set<std::string> sockets_of(int pid)
{
    std::set<std::string> sockets;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        std::error_code unread;
        auto const target = std::filesystem::read_symlink(it->path(), unread);
        if (!unread && target.string().starts_with("socket:["))
            sockets.insert(target.string());
    }
    return sockets;
}

// Calls `each(local_address, inode)` for every listening socket in a /proc/net/tcp table.
template <typename Each>
void each_listening(char const* table_path, Each&& each)
{
    // Columns: sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::ifstream table(table_path);
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout
            >> inode;
        if (state == "0A")
            each(address, "socket:[" + inode + "]");
    }
}

} // namespace detail

// Whether process `pid` itself holds the socket that listens on 127.0.0.1:`port`: the socket's
// inode from /proc/net/tcp among the process's open files.
inline bool listens_on(int pid, std::uint16_t port)
{
    // The kernel prints the address as the word it stores, in network order.
    std::string const local = fmt::format("{:08X}:{:04X}", htonl(INADDR_LOOPBACK), port);
    std::set<std::string> listening;
    detail::each_listening("/proc/net/tcp", [&](std::string const& address, std::string inode) {
        if (address == local)
            listening.insert(std::move(inode));
    });
    if (listening.empty())
        return false;
    auto const own = detail::sockets_of(pid);
    return std::ranges::any_of(listening, [&](auto const& inode) { return own.contains(inode); });
}

// The TCP port that process `pid` itself listens on, over IPv4 or IPv6; none while it listens on
// none. For a server given port 0, which no other test can take from it.
inline std::optional<std::uint16_t> listening_port(int pid)
{
    auto const own = detail::sockets_of(pid);
    std::optional<std::uint16_t> port;
    for (char const* table : {"/proc/net/tcp", "/proc/net/tcp6"})
        detail::each_listening(table, [&](std::string const& address, std::string const& inode) {
            auto const colon = address.rfind(':');
            if (!port && own.contains(inode) && colon != std::string::npos)
                port = static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
        });
    return port;
}

namespace detail {

// Asks `found` until it answers, `child` has ended or `limit` has passed; its answer, or none.
template <typename Found>
auto until_listening(Process& child, std::chrono::milliseconds limit, Found found) -> decltype(found())
{
    for (auto const deadline = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < deadline;) {
        if (auto answer = found())
            return answer;
        if (auto ended = child.try_wait(); !ended || *ended)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

} // namespace detail

// Waits until `child` itself listens on 127.0.0.1:`port`; false once it has ended or `limit` has
// passed.
inline bool comes_to_listen(Process& child, std::uint16_t port, std::chrono::milliseconds limit)
{
    return detail::until_listening(child, limit, [&] { return listens_on(child.pid(), port); });
}

// Waits until `child` listens on a port of its own and gives that port; none once it has ended
// or `limit` has passed.
inline std::optional<std::uint16_t> port_it_comes_to_listen_on(
    Process& child, std::chrono::milliseconds limit)
{
    return detail::until_listening(child, limit, [&] { return listening_port(child.pid()); });
}

} // namespace qlm::test_support
