// The floor of serve-first-token-0ms: the least a relay must do to put a second loopback hop in
// front of llama-server. A thread per client connection, each with a kept connection of its own
// to 127.0.0.1:PORT; it reads a request's head and its Content-Length body, writes those bytes to
// the server as they are, and hands every read of the answer on to the client at once until the
// answer's Content-Length body is through. Prints "listening {port}".

#include "tools/bench/loopback.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace qlm::bench::loopback;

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
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SERVER_PORT\n", argv[0]);
        return 2;
    }
    auto const server_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    int const listener = listen_on();
    if (listener < 0)
        return 1;
    serve_each(listener, [server_port](int client) {
        no_delay(client);
        serve(client, server_port);
    });
}
