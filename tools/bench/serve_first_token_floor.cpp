// The floor of serve-first-token-0ms: the least a relay must do to put a second loopback hop in
// front of llama-server. A thread per client connection, each with a kept connection of its own
// to 127.0.0.1:PORT; it reads a request's head and its Content-Length body, writes those bytes to
// the server as they are, and hands every read of the answer on to the client at once until the
// answer's Content-Length body is through. Prints "listening {port}".

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::size_t content_length(std::string_view head)
{
    for (auto const* name : {"content-length:", "Content-Length:"}) {
        auto const at = head.find(name);
        if (at != std::string_view::npos)
            return std::strtoul(head.data() + at + 15, nullptr, 10);
    }
    return 0;
}

bool send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto const sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Each read is handed on at once, as the node does: no waiting for an acknowledgement to join them.
void no_delay(int fd)
{
    int const on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int connect_to(std::uint16_t port)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        no_delay(fd);
        return fd;
    }
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// The whole message at the front of `buffer` (head and Content-Length body), or 0 while it is not in.
std::size_t whole_message(std::string const& buffer)
{
    auto const end = buffer.find("\r\n\r\n");
    if (end == std::string::npos)
        return 0;
    auto const whole = end + 4 + content_length(std::string_view(buffer).substr(0, end));
    return buffer.size() >= whole ? whole : 0;
}

// Relays the server's answer to the client read by read; false when either side went away.
bool relay_answer(int server, int client)
{
    std::string seen;
    char piece[16 * 1024];
    for (;;) {
        auto const got = ::recv(server, piece, sizeof piece, 0);
        if (got <= 0)
            return false;
        if (!send_all(client, std::string_view(piece, static_cast<std::size_t>(got))))
            return false;
        seen.append(piece, static_cast<std::size_t>(got));
        if (whole_message(seen) != 0)
            return true;
    }
}

void serve(int client, std::uint16_t server_port)
{
    int server = -1;
    std::string buffer;
    char piece[16 * 1024];
    for (;;) {
        if (auto const whole = whole_message(buffer); whole != 0) {
            if (server < 0)
                server = connect_to(server_port);
            if (server < 0 || !send_all(server, std::string_view(buffer).substr(0, whole))
                || !relay_answer(server, client))
                break;
            buffer.erase(0, whole);
            continue;
        }
        auto const got = ::recv(client, piece, sizeof piece, 0);
        if (got <= 0)
            break;
        buffer.append(piece, static_cast<std::size_t>(got));
    }
    if (server >= 0)
        ::close(server);
    ::close(client);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SERVER_PORT\n", argv[0]);
        return 2;
    }
    auto const server_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return 1;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, SOMAXCONN) != 0)
        return 1;
    socklen_t length = sizeof address;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 1;
    std::printf("listening %u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    std::fflush(stdout);
    for (;;) {
        int const client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        no_delay(client);
        std::thread(serve, client, server_port).detach();
    }
}
