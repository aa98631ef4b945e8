#include "core/base/log.hpp"
#include "core/base/log_filter.hpp"
#include "core/config/config.hpp"
#include "core/store/store.hpp"
#include "desktop/desktop.hpp"
#include "desktop/display.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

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

int start_node()
{
    auto paths = qlm::config::resolve_data_dir();
    if (!paths) {
        // Logging is not up yet, so this is the only place the reason shows.
        fmt::print(stderr, "quillmere: {}\n", paths.error());
        return EXIT_FAILURE;
    }
    qlm::log::install(log_filter_from_environment(), qlm::config::prepare_log_file(*paths));
    qlm::log::info(LOG_TARGET, "Quillmere node starting (data: {})", paths->data_root.string());

    // Settings that do not load stop the start: the files are left as they are for the person to
    // mend, never replaced by defaults.
    auto config = qlm::config::load_app_config(*paths);
    if (!config)
        return start_failed(
            config.error().context(fmt::format("loading {}", qlm::config::config_path(*paths).string())));
    auto secrets = qlm::config::load_secrets(paths->account_dir);
    if (!secrets)
        return start_failed(secrets.error().context(
            fmt::format("loading {}", qlm::config::secrets_path(paths->account_dir).string())));
    // FIXME: the Engine will own the store; until it exists the start opens it here, so a new
    // account folder gets its database.
    auto store = qlm::store::open(qlm::config::database_path(*paths), config->node.id);
    if (!store)
        return start_failed(store.error().context(
            fmt::format("opening {}", qlm::config::database_path(*paths).string())));
    return EXIT_SUCCESS;
}

// FIXME: the main window's address is the node's, desktop::node_page_url(port) with the port the
// node's listener is bound to. Until the node exists, a window opens only on the address that
// QLM_TEST_WINDOW_URL names (the window tests use it).
char const* window_address()
{
    char const* address = std::getenv("QLM_TEST_WINDOW_URL");
    return address != nullptr && *address != '\0' ? address : nullptr;
}

// The window on the node's page until its last window has closed. Without a display (or when GTK
// cannot open it) the node runs alone, as with --headless.
int show_window(char const* address)
{
    if (!qlm::desktop::init_gtk()) {
        qlm::log::info(LOG_TARGET, "no display could be opened; running without a window");
        return EXIT_SUCCESS;
    }
    // FIXME: the window-destroyed listener stops every runner (runners::stop_all on the start-up
    // Engine's runner table) once the Engine exists.
    auto ran = qlm::desktop::run({.address = address, .on_main_window_destroyed = [] {}});
    if (!ran) {
        qlm::log::error(LOG_TARGET, "{}", ran.error());
        fmt::print(stderr, "quillmere: {}\n", ran.error());
        return EXIT_FAILURE;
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
    int status = start_node();
    if (status != EXIT_SUCCESS || headless || !qlm::desktop::display_configured())
        return status;
    char const* address = window_address();
    if (address == nullptr)
        return status;
    return show_window(address);
}
