// The baseline of server-start and server-memory: the least a node must do before it can listen
// (read config.toml, open koltrane.db, bind a port), then it waits. Prints "listening {port}".

#include "core/config/app_config.hpp"
#include "core/config/data_dir.hpp"
#include "core/store/store.hpp"
#include "server/http/listener.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ACCOUNT_FOLDER\n", argv[0]);
        return 2;
    }
    std::filesystem::path const account = argv[1];
    qlm::config::DataPaths const paths {account, account.parent_path().parent_path()};
    auto config = qlm::config::load_app_config(paths);
    if (!config)
        return 1;
    auto store = qlm::store::open(qlm::config::database_path(paths), config->node.id);
    if (!store)
        return 1;
    auto listener = qlm::server::http::Listener::bind("127.0.0.1", 0);
    if (!listener)
        return 1;
    std::printf("listening %u\n", static_cast<unsigned>(listener->port()));
    std::fflush(stdout);
    for (;;)
        ::pause();
}
