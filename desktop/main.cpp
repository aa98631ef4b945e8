#include "core/config/config.hpp"
#include "core/engine/engine.hpp"
#include "core/log/log.hpp"
#include "core/log/log_filter.hpp"
#include "core/runners/runners.hpp"
#include "desktop/desktop.hpp"
#include "desktop/display.hpp"
#include "desktop/node_start.hpp"
#include "desktop/window_config.hpp"
#include "desktop/window_key.hpp"
#include "desktop/window_loader.hpp"
#include "server/http/web_assets.hpp"
#include "server/node.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

namespace {

constexpr std::string_view LOG_TARGET = "quillmere_lib";

// QLM_LOG when it is set and parses, else "info".
qlm::log::Filter log_filter_from_environment()
{
    if (char const* text = std::getenv("QLM_LOG")) {
        if (auto filter = qlm::log::Filter::parse(text))
            return *std::move(filter);
    }
    return qlm::log::Filter();
}

// Reported both on standard error and in the log, which may be the only place someone looks.
int start_failed(qlm::Error const& error)
{
    qlm::log::error(LOG_TARGET, "{}", error);
    fmt::print(stderr, "quillmere: {}\n", error);
    return EXIT_FAILURE;
}

struct Node {
    qlm::engine::SharedEngine engine;
    std::uint16_t port = 0;
    // Serves until serving fails; its outcome is then in `served`.
    std::thread task;
    qlm::Result<> served {};
};

// The data folder, the log, the Engine, the listener and the node task, in that order; the first
// failure stops the start.
int start_node(Node& node)
{
    auto paths = qlm::config::resolve_data_dir();
    if (!paths) {
        // Logging is not up yet, so this is the only place the reason shows.
        fmt::print(stderr, "quillmere: {}\n", paths.error());
        return EXIT_FAILURE;
    }
    qlm::log::install(log_filter_from_environment(), qlm::config::prepare_log_file(*paths));

    // Settings that do not load stop the start: the files are left as they are for the person to
    // mend, never replaced by defaults.
    auto engine = qlm::engine::create(*paths);
    if (!engine)
        return start_failed(engine.error());
    node.engine = *std::move(engine);

    auto const server = qlm::config::server_config(*node.engine->config.read());
    auto listener = qlm::desktop::bind_node_listener(server.bind, server.port);
    if (!listener)
        return start_failed(listener.error());
    node.port = listener->port();
    node.task = std::thread([&node, listener = *std::move(listener)]() mutable {
        node.served = qlm::server::node_task(std::move(listener), node.engine);
    });
    return EXIT_SUCCESS;
}

// The window's address carries its access key; without one (secrets.toml cannot be written) the
// window still reaches the node as long as this computer's own page needs no key.
// An account switch copies the key into the new folder, so the address stays good.
std::string window_address(Node const& node)
{
    auto key = qlm::desktop::window_access_key(node.engine->paths.account_dir);
    if (!key) {
        qlm::log::warn(LOG_TARGET, "the window gets no access key: {}", key.error());
        return qlm::desktop::main_window_address(node.port, {});
    }
    return qlm::desktop::main_window_address(node.port, *key);
}

// Once the main window is gone, the background programs the node runs go with it, even while a
// second window keeps the program open. The Engine is the start-up one: its runner table is shared
// with every Engine of a later account switch.
void stop_runners(qlm::engine::SharedEngine const& engine)
{
    qlm::runners::stop_all(*engine->runners);
}

// The interface's own icon, from the files built into the program.
std::string_view application_icon()
{
    auto icon = qlm::api::embedded_asset(qlm::desktop::ICON_ASSET);
    return icon ? icon->bytes : std::string_view();
}

// The window on the node's page until its last window has closed. Without a display (or when GTK
// cannot open it) the node runs alone, as with --headless.
std::optional<int> show_window(Node const& node)
{
    auto shown = qlm::desktop::show_windows({
        .address = window_address(node),
        .on_main_window_destroyed = [engine = node.engine] { stop_runners(engine); },
        .icon_png = application_icon(),
    });
    if (!shown) {
        qlm::log::error(LOG_TARGET, "{}", shown.error());
        fmt::print(stderr, "quillmere: {}\n", shown.error());
        return EXIT_FAILURE;
    }
    if (!*shown) {
        qlm::log::info(LOG_TARGET, "no display could be opened; running without a window");
        return std::nullopt;
    }
    return EXIT_SUCCESS;
}

} // namespace

int main(int argc, char** argv)
{
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--headless")
            headless = true;
    }
    static Node node;
    if (int status = start_node(node); status != EXIT_SUCCESS)
        return status;
    if (!headless && qlm::desktop::display_configured()) {
        if (auto status = show_window(node)) {
            // The node and its tasks end with the process.
            std::fflush(nullptr);
            std::_Exit(*status);
        }
    }
    // Without a window the node is the program: it runs until serving fails.
    node.task.join();
    return node.served ? EXIT_SUCCESS : EXIT_FAILURE;
}
