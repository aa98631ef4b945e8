// The baseline of server-start and server-memory: a plain C server, nothing but a socket bound
// to 127.0.0.1 that answers every request 200 with an empty JSON object. Prints "listening {port}".
// It takes the account folder the node takes, and reads nothing of it.

#include "tools/bench/loopback.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ACCOUNT_FOLDER [PORT]\n", argv[0]);
        return 2;
    }
    int const listener
        = qlm::bench::loopback::listen_on(static_cast<std::uint16_t>(argc > 2 ? std::atoi(argv[2]) : 0));
    if (listener < 0)
        return 1;
    static char const ANSWER[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
    for (;;) {
        int const fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // One read takes a small request's head whole.
        char head[4096];
        if (::recv(fd, head, sizeof head, 0) > 0)
            // A client that went away needs no answer.
            (void)::send(fd, ANSWER, std::strlen(ANSWER), MSG_NOSIGNAL);
        ::close(fd);
    }
}
