#include "core/config/config.hpp"
#include "core/config/staged_restore.hpp"
#include "core/engine/engine.hpp"
#include "core/log/log.hpp"
#include "core/log/log_filter.hpp"
#include "core/runners/runners.hpp"
#include "core/threads/heap.hpp"
#include "desktop/desktop.hpp"
#include "desktop/display.hpp"
#include "desktop/node_start.hpp"
#include "desktop/options.hpp"
#include "desktop/window_config.hpp"
#include "desktop/window_key.hpp"
#include "desktop/window_loader.hpp"
#include "server/http/web_assets.hpp"
#include "server/node.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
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
    // Bound by the start, served by `serve`.
    std::optional<qlm::server::http::Listener> listener;
    // Serves beside the window until serving fails or `stop` is asked; its outcome is then in
    // `served`. Without a window the program's own thread serves.
    std::thread task;
    qlm::Result<> served {};
    std::stop_source stop;
    // A second signal: what is left of the programs the node started is killed at once.
    std::stop_source hurry;
    // The stop of the programs once the main window has gone.
    std::thread window_gone;
};

// Written by the signal handler, read by the thread that acts on the signals.
int g_signal_pipe[2] = {-1, -1};

void on_signal(int number)
{
    auto const byte = static_cast<unsigned char>(number);
    // Nothing else is safe in a handler; a full pipe already holds a signal to act on.
    [[maybe_unused]] auto written = ::write(g_signal_pipe[1], &byte, 1);
}

// SIGTERM and SIGINT (Ctrl-C) end the node as `end_node` does (the thread that waits for the node
// task or the window goes on with it); a second one ends the program at once, killing what is left
// of the programs it started.
qlm::Result<> handle_stop_signals(Node& node)
{
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0)
        return qlm::fail(qlm::Error::from_errno(errno, "making the signal pipe"));
    std::thread([&node] {
        int received = 0;
        unsigned char number = 0;
        while (true) {
            auto const got = ::read(g_signal_pipe[0], &number, 1);
            if (got < 0 && errno == EINTR)
                continue;
            if (got != 1)
                return;
            if (++received == 1) {
                qlm::log::info(LOG_TARGET, "SIG{} received; stopping the node", ::sigabbrev_np(number));
                node.stop.request_stop();
                continue;
            }
            qlm::log::warn(LOG_TARGET, "SIG{} received again; ending at once", ::sigabbrev_np(number));
            qlm::runners::stop_all(*node.engine->runners);
            node.hurry.request_stop();
            std::fflush(nullptr);
            std::_Exit(128 + number);
        }
    }).detach();
    struct sigaction action { };
    action.sa_handler = on_signal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT}) {
        if (::sigaction(number, &action, nullptr) != 0)
            return qlm::fail(qlm::Error::from_errno(errno, "handling the stop signals"));
    }
    return {};
}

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
    qlm::config::log_restore_leftovers(*paths);

    // Settings that do not load stop the start: the files are left as they are for the person to
    // mend, never replaced by defaults.
    auto engine = qlm::engine::create(*paths);
    if (!engine)
        return start_failed(engine.error());
    node.engine = *std::move(engine);
    // Before the node starts anything that a stop would have to end.
    if (auto handled = handle_stop_signals(node); !handled)
        qlm::log::warn(LOG_TARGET, "{}", handled.error());

    auto const server = qlm::config::server_config(*node.engine->config.read());
    auto listener = qlm::desktop::bind_node_listener(server.bind, server.port);
    if (!listener)
        return start_failed(listener.error());
    node.port = listener->port();
    node.listener.emplace(*std::move(listener));
    return EXIT_SUCCESS;
}

// Until serving fails or a stop is asked.
void serve(Node& node)
{
    node.served = qlm::server::node_task(*std::move(node.listener), node.engine, {}, node.stop.get_token());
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
// second window keeps the program open: off the window's thread, which their grace would hold up.
// The Engine is the start-up one: its runner table is shared with every Engine of a later account
// switch.
void stop_runners(Node& node)
{
    if (node.window_gone.joinable())
        return;
    node.window_gone
        = std::thread([&node] { qlm::runners::stop_every(*node.engine->runners, node.hurry.get_token()); });
}

// The node's end, after a signal or the last window: no more requests, the ones under way ended,
// then every program it started stopped by its process group (SIGTERM, SIGKILL after the grace).
void end_node(Node& node)
{
    node.stop.request_stop();
    if (node.task.joinable())
        node.task.join();
    if (node.window_gone.joinable())
        node.window_gone.join();
    auto& runners = *node.engine->runners;
    qlm::runners::stop_every(runners, node.hurry.get_token());
    // One started while the others stopped (a turn that was still under way) goes at once.
    qlm::runners::stop_all(runners);
}

// The interface's own icon, from the files built into the program.
std::string_view application_icon()
{
    auto icon = qlm::api::embedded_asset(qlm::desktop::ICON_ASSET);
    return icon ? icon->bytes : std::string_view();
}

// The window on the node's page until its last window has closed. Without a display (or when GTK
// cannot open it) the node runs alone, as with --headless.
std::optional<int> show_window(Node& node)
{
    auto shown = qlm::desktop::show_windows({
        .address = window_address(node),
        .on_main_window_destroyed = [&node] { stop_runners(node); },
        .icon_png = application_icon(),
        .stop = node.stop.get_token(),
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

// The folder a start would use, for the usage text; nothing is made or moved.
std::optional<std::filesystem::path> data_folder_named()
{
    auto sources = qlm::config::data_dir_sources();
    return sources.zk_data_dir ? sources.zk_data_dir : sources.new_place;
}

} // namespace

int main(int argc, char** argv)
{
    auto options = qlm::desktop::parse_options(std::span<char const* const>(argv + 1, argv + argc));
    if (!options) {
        fmt::print(
            stderr, "quillmere: {}\n\n{}", options.error(), qlm::desktop::usage_text(data_folder_named()));
        return 2;
    }
    if (options->help) {
        fmt::print("{}", qlm::desktop::usage_text(data_folder_named()));
        return EXIT_SUCCESS;
    }
    bool const headless = options->headless;
    qlm::fix_heap_thresholds();
    // GLib before 2.76 keeps what its slice allocator frees for the life of the process, and every
    // header and part of a mail message GMime reads is an object from it: its objects come from
    // malloc instead, unless the person chose. Set here, before any thread reads the environment.
    ::setenv("G_SLICE", "always-malloc", 0);
    static Node node;
    if (int status = start_node(node); status != EXIT_SUCCESS)
        return status;
    if (!headless && qlm::desktop::display_configured()) {
        node.task = std::thread([] { serve(node); });
        if (auto status = show_window(node)) {
            end_node(node);
            // The detached tasks end with the process.
            std::fflush(nullptr);
            std::_Exit(*status);
        }
    }
    // Without a window the node is the program: it runs until serving fails or a signal stops it.
    if (node.task.joinable())
        node.task.join();
    else
        serve(node);
    end_node(node);
    std::fflush(nullptr);
    std::_Exit(node.served ? EXIT_SUCCESS : EXIT_FAILURE);
}
