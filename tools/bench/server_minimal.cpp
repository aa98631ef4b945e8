// The baseline of server-start and server-memory: the least a node must do before it can answer
// (read config.toml, open koltrane.db in write-ahead-log mode, bind a port), then it answers every
// request 200 with an empty JSON object. Prints "listening {port}".

#include "core/config/app_config.hpp"
#include "core/config/data_dir.hpp"
#include "core/store/store.hpp"
#include "server/http/listener.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ACCOUNT_FOLDER [PORT]\n", argv[0]);
        return 2;
    }
    std::filesystem::path const account = argv[1];
    auto const port = static_cast<std::uint16_t>(argc > 2 ? std::atoi(argv[2]) : 0);
    qlm::config::DataPaths const paths {account, account.parent_path().parent_path()};
    auto config = qlm::config::load_app_config(paths);
    if (!config)
        return 1;
    auto store = qlm::store::open(qlm::config::database_path(paths), config->node.id);
    if (!store)
        return 1;
    auto listener = qlm::server::http::Listener::bind("127.0.0.1", port);
    if (!listener)
        return 1;
    std::printf("listening %u\n", static_cast<unsigned>(listener->port()));
    std::fflush(stdout);
    constexpr std::string_view ANSWER = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                        "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
    for (;;) {
        // The listener does not block: wait for a caller, then take it.
        pollfd waiting {listener->fd(), POLLIN, 0};
        if (::poll(&waiting, 1, -1) <= 0)
            continue;
        int const fd = ::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // One read takes a small request's head whole.
        char head[4096];
        if (::recv(fd, head, sizeof head, 0) > 0)
            (void)::send(fd, ANSWER.data(), ANSWER.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
}
