// The baseline of mcp-call and mcp-call-16: the least a server must do to answer a tools/call over keep-alive
// HTTP/1.1 with the bytes the node answers. It reads each request's head and its Content-Length
// body, then writes the answer of the file given (the body, sent as application/json), a thread per
// connection. Prints "listening {port}".

#include "tools/bench/loopback.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace qlm::bench::loopback;

void serve(int fd, std::string const& answer)
{
    std::string buffer;
    char piece[16 * 1024];
    for (;;) {
        if (auto const whole = whole_message(buffer); whole != 0) {
            buffer.erase(0, whole);
            if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0)
                return;
            continue;
        }
        auto got = ::recv(fd, piece, sizeof piece, 0);
        if (got <= 0)
            return;
        buffer.append(piece, static_cast<std::size_t>(got));
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s BODY_FILE\n", argv[0]);
        return 2;
    }
    std::string body;
    int const file = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return 1;
    char piece[16 * 1024];
    for (ssize_t got; (got = ::read(file, piece, sizeof piece)) > 0;)
        body.append(piece, static_cast<std::size_t>(got));
    ::close(file);
    std::string const answer = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: "
        + std::to_string(body.size()) + "\r\n\r\n" + body;
    int const listener = listen_on();
    if (listener < 0)
        return 1;
    // A thread per keep-alive connection, served to its end.
    serve_each(listener, [&answer](int fd) { serve(fd, answer); });
}
