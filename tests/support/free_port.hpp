#pragma once

#include "core/process/process.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A port on 127.0.0.1 where every connection is refused for as long as this lives: bound, never
// listened on, so no other test can take it meanwhile.
class ClosedPort {
public:
    ClosedPort()
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ClosedPort(ClosedPort const&) = delete;
    ClosedPort& operator=(ClosedPort const&) = delete;
    ~ClosedPort()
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

private:
    int m_fd;
    std::optional<std::uint16_t> m_port;
};

// A TCP port on 127.0.0.1 that nothing listens on at the moment of asking; none when the
// system gives none. Another test may take it before the caller does: a server started on it
// proves it has the port with `listens_on`, not with `accepts`.
inline std::optional<std::uint16_t> free_loopback_port()
{
    return ClosedPort().port();
}

// Whether anything on 127.0.0.1 takes a connection on `port`.
inline bool accepts(std::uint16_t port)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool const connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return connected;
}

// Whether process `pid` itself holds the socket that listens on 127.0.0.1:`port`: the socket's
// inode from /proc/net/tcp among the process's open files.
inline bool listens_on(int pid, std::uint16_t port)
{
    // Columns: sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::ifstream table("/proc/net/tcp");
    // The kernel prints the address as the word it stores, in network order.
    std::string const local = fmt::format("{:08X}:{:04X}", htonl(INADDR_LOOPBACK), port);
    std::set<std::string> sockets;
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (address == local && state == "0A")
            sockets.insert("socket:[" + inode + "]");
    }
    if (sockets.empty())
        return false;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        std::error_code unread;
        auto const target = std::filesystem::read_symlink(it->path(), unread);
        if (!unread && sockets.contains(target.string()))
            return true;
    }
    return false;
}

// Waits until `child` itself listens on 127.0.0.1:`port`; false once it has ended or `limit` has
// passed.
inline bool comes_to_listen(Process& child, std::uint16_t port, std::chrono::milliseconds limit)
{
    for (auto const deadline = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < deadline;) {
        if (listens_on(child.pid(), port))
            return true;
        if (auto ended = child.try_wait(); !ended || *ended)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace qlm::test_support
