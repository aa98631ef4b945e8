// The sockets of the benchmarks' floor and baseline programs: each is its own small process beside
// the node, with no part of the node in it, so these are plain calls of the system and nothing more.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace qlm::bench::loopback {

// A listener on 127.0.0.1:port (0: any free port), its port printed as "listening {port}" for the
// benchmark that started it; -1 when it cannot listen.
inline int listen_on(std::uint16_t port = 0)
{
    int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return -1;
    int const on = 1;
    // A port still held by an earlier run then fails the bind below, which says so.
    (void)::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0
        || ::listen(listener, SOMAXCONN) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        return -1;
    }
    std::printf("listening %u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    std::fflush(stdout);
    return listener;
}

// Each write goes out at once, as the node's do: no waiting for an acknowledgement to join them.
inline void no_delay(int fd)
{
    int const on = 1;
    // Without it a floor is only slower, which the figures would show.
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A connection to 127.0.0.1:port with no delay; -1 when it cannot be made.
inline int connect_to(std::uint16_t port)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    no_delay(fd);
    return fd;
}

// Serves each connection the listener takes on a thread of its own, to its end, then closes it.
template <typename Serve>
[[noreturn]] void serve_each(int listener, Serve serve)
{
    for (;;) {
        int const fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::thread([fd, serve] {
            serve(fd);
            ::close(fd);
        }).detach();
    }
}

inline bool send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto const sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// The Content-Length of a head, in either of the cases the clients here write it; 0 without one.
inline std::size_t content_length(std::string_view head)
{
    for (std::string_view name : {"content-length:", "Content-Length:"})
        if (auto at = head.find(name); at != std::string_view::npos)
            return std::strtoul(head.data() + at + name.size(), nullptr, 10);
    return 0;
}

// The size of the whole message at the front of `bytes` (its head and Content-Length body), or 0
// while it is not all in.
inline std::size_t whole_message(std::string_view bytes)
{
    auto const end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return 0;
    auto const whole = end + 4 + content_length(bytes.substr(0, end));
    return bytes.size() >= whole ? whole : 0;
}

} // namespace qlm::bench::loopback
