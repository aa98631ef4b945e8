/*
 * Turns an address text and a port into a listening socket. The bind function resolves the text to
 * candidates, tries them in order through listen_on, and asks the system what the winning socket
 * was bound to. The Listener made from that owns the descriptor, and -1 marks one that owns none.
 * Until then the descriptor belongs to the functions here, which close it on each failure.
 */
#include "server/http/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace qlm::server::http {

namespace {

constexpr int BACKLOG = 1024;

struct AddressInfoDeleter {
    void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

Error system_error(int code)
{
    // An address in use gets a kind of its own, so that a caller can tell a busy port from other
    // failures without reading the message.
    return Error(std::strerror(code), code == EADDRINUSE ? ErrorKind::Exists : ErrorKind::Io);
}

// "0.0.0.0:7788" or "[::1]:7788".
Result<std::pair<std::uint16_t, std::string>> bound_address(int fd)
{
    sockaddr_storage storage {};
    socklen_t length = sizeof storage;
    // Asked of the system rather than taken from the request, since port 0 gets its number only
    // when the socket is bound.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return fail(system_error(errno));
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET6) {
        auto const& v6 = reinterpret_cast<sockaddr_in6 const&>(storage);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        auto port = ntohs(v6.sin6_port);
        return std::pair {port, fmt::format("[{}]:{}", text, port)};
    }
    auto const& v4 = reinterpret_cast<sockaddr_in const&>(storage);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    auto port = ntohs(v4.sin_port);
    return std::pair {port, fmt::format("{}:{}", text, port)};
}

// A listening socket on one resolved address, or the errno of the step that failed.
std::expected<int, int> listen_on(addrinfo const& candidate)
{
    int fd = ::socket(candidate.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, candidate.ai_protocol);
    if (fd < 0)
        return std::unexpected(errno);
    int const on = 1;
    // A restarted node can take its port back while old connections linger in TIME_WAIT.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, candidate.ai_addr, candidate.ai_addrlen) != 0 || ::listen(fd, BACKLOG) != 0) {
        // Saved before the close, which may overwrite errno.
        int const code = errno;
        ::close(fd);
        return std::unexpected(code);
    }
    return fd;
}

} // namespace

Result<Listener> Listener::bind(std::string_view address, std::uint16_t port)
{
    addrinfo hints {};
    // Either family may be found, which is why bound_address handles both IPv4 and IPv6.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string const host(address);
    std::string const service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        // EAI_SYSTEM means the reason is in errno; the other codes have texts of their own.
        return failf(ErrorKind::InvalidInput, "failed to look up address {}: {}", host,
            rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
    }
    // Frees the whole candidate list on every way out, so the loop below can return from its
    // middle.
    std::unique_ptr<addrinfo, AddressInfoDeleter> owned(found);

    // Like any listener bound by name: the first address that can be bound wins.
    int last_error = EADDRNOTAVAIL;
    for (auto const* candidate = found; candidate; candidate = candidate->ai_next) {
        auto fd = listen_on(*candidate);
        if (!fd) {
            // The error of the last candidate is the one reported; the starting value stands only
            // if there was no candidate.
            last_error = fd.error();
            continue;
        }
        auto bound = bound_address(*fd);
        // The socket is not owned by a Listener yet, so it is closed by hand; this failure ends
        // the search instead of trying the next address.
        if (!bound) {
            ::close(*fd);
            return fail(std::move(bound).error());
        }
        return Listener(*fd, bound->first, std::move(bound->second));
    }
    return fail(system_error(last_error));
}

Listener::Listener(int fd, std::uint16_t port, std::string local_address)
    : m_fd(fd)
    , m_port(port)
    , m_local_address(std::move(local_address))
{
}

// The source is left with -1, so its destructor does not close the socket that now belongs here.
Listener::Listener(Listener&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_port(other.m_port)
    , m_local_address(std::move(other.m_local_address))
{
}

Listener& Listener::operator=(Listener&& other) noexcept
{
    // Without this check, assigning a listener to itself would close its own socket.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_port = other.m_port;
        m_local_address = std::move(other.m_local_address);
    }
    return *this;
}

Listener::~Listener()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace qlm::server::http
