#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A plain TCP client (on 127.0.0.1 unless it adopts a connection) for tests that need to send bytes a real
// HTTP client would not: half a request, a header byte by byte, a body that never ends.
namespace qlm::test_support {

class RawSocket {
public:
    explicit RawSocket(std::uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        EXPECT_TRUE(m_connected) << "cannot connect to 127.0.0.1:" << port;
    }
    // A connection made elsewhere (from another network namespace, from another address); -1 is a
    // connection that could not be made.
    struct Adopt { };
    RawSocket(Adopt, int fd)
        : m_fd(fd)
        , m_connected(fd >= 0)
    {
    }
    RawSocket(RawSocket const&) = delete;
    RawSocket& operator=(RawSocket const&) = delete;
    ~RawSocket() { close(); }

    // The local port, as the server sees it as the peer's.
    std::uint16_t local_port() const
    {
        sockaddr_in address {};
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    // False once the server has closed or reset the connection.
    bool send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            auto n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // What arrives within the time: none when nothing came, an empty text when the server closed.
    std::optional<std::string> read_some(std::chrono::milliseconds limit)
    {
        pollfd entry {m_fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0)
            return std::nullopt;
        char buffer[16384];
        auto n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return std::string();
        return std::string(buffer, static_cast<std::size_t>(n));
    }

    // Everything until the server closes the connection (or the limit passes).
    std::string read_until_closed(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::string all;
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto piece = read_some(std::chrono::milliseconds(100));
            if (!piece)
                continue;
            if (piece->empty()) {
                m_closed_by_peer = true;
                return all;
            }
            all += *piece;
        }
        return all;
    }

    // Reads until `text` has arrived (or the server closed, or the limit passed); all read so far.
    std::string read_until(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (m_pending.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            auto piece = read_some(std::chrono::milliseconds(100));
            if (!piece)
                continue;
            if (piece->empty()) {
                m_closed_by_peer = true;
                break;
            }
            m_pending += *piece;
        }
        return m_pending;
    }

    // Whether the server has closed the connection: a read sees its end or a reset at once.
    bool peer_closed(std::chrono::milliseconds limit = std::chrono::milliseconds(0))
    {
        if (m_closed_by_peer)
            return true;
        auto piece = read_some(limit);
        if (piece && piece->empty())
            m_closed_by_peer = true;
        else if (piece)
            m_pending += *piece;
        return m_closed_by_peer;
    }

    bool connected() const { return m_connected; }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
    bool m_closed_by_peer = false;
    std::string m_pending;
};

// A connection to the node's port from `from` to `to`, both of one family.
inline int connect_between(int family, std::string const& from, std::string const& to, std::uint16_t port)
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

// The status line and body of an answer, joined by a blank; the whole text when it is no answer.
inline std::string status_and_body(std::string const& said)
{
    auto const line_end = said.find("\r\n");
    auto const body_at = said.find("\r\n\r\n");
    if (line_end == std::string::npos || body_at == std::string::npos)
        return said;
    return said.substr(0, line_end) + " " + said.substr(body_at + 4);
}

} // namespace qlm::test_support
