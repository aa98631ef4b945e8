#include "server/node.hpp"

#include "core/attachments/attachments.hpp"
#include "core/config/app_config.hpp"
#include "core/engine/turn/services.hpp"
#include "core/local/install.hpp"
#include "core/log/log.hpp"
#include "core/runners/runners.hpp"
#include "core/team/team.hpp"
#include "core/triggers/triggers.hpp"
#include "server/placement.hpp"
#include "server/route_table.hpp"
#include "server/state/engine_holder.hpp"

#include <iterator>

namespace qlm::server {

namespace {

constexpr std::string_view SERVER_TARGET = "zk_server";
constexpr std::string_view SHELL_TARGET = "quillmere_lib";

// A runner that does not start is only a warning: the node starts regardless.
void start_autostart_runners(engine::Engine& engine)
{
    auto const configured = engine::config_copy(engine).runners;
    for (auto const& runner : configured) {
        if (!runner.autostart)
            continue;
        if (auto started = runners::start(*engine.runners, runner); !started)
            log::warn(SERVER_TARGET, "runner {}: {}", runner.id, started.error().full_text());
    }
}

Result<> serve(http::Listener listener, engine::SharedEngine const& engine, http::ServerOptions options)
{
    auto const port = listener.port();
    engine::set_port(*engine, port);
    start_background_tasks(engine, port);

    {
        auto config = engine->config.write();
        if (remove_pc_providers(*config)) {
            // Not fatal: the reload below then brings the entries back for this run.
            [[maybe_unused]] auto saved = config::save_app_config(*config, engine->paths);
        }
    }
    // Not fatal either: the Engine keeps the settings it was built with.
    [[maybe_unused]] auto reloaded = engine::reload_config(*engine);
    spawn_agent_placement(engine);
    // Once per process: the local model state is every Engine's.
    local::spawn_runtime_check(engine->local);
    start_autostart_runners(*engine);

    auto holder = std::make_shared<api::EngineHolder>(engine, start_background_tasks);
    auto router = QLM_TRY(api::build_router(holder));
    {
        auto const config = engine->config.read();
        log::info(SERVER_TARGET, "Quillmere node '{}' listening on http://{}  (data: {})", config->node.name,
            listener.local_address(), engine->paths.account_dir.string());
    }
    auto server = QLM_TRY(http::Server::start(std::move(listener), make_service(std::move(router)), options));
    return server->wait();
}

} // namespace

void start_background_tasks(engine::SharedEngine const& engine, std::uint16_t)
{
    if (auto started = triggers::start_loop(engine); !started)
        log::error(SERVER_TARGET, "the trigger loop did not start: {}", started.error().full_text());
    // FIXME: in this order, as their subsystems come: the mDNS thread with the sync loop; the RO
    // Zezozo line; the phone-event drain; the account loop (with the port); the load of the
    // interface pack on disk, awaited, then the interface-pack updater.
}

bool remove_pc_providers(config::AppConfig& config)
{
    return std::erase_if(config.providers, [](auto const& entry) { return entry.first.starts_with("pc-"); })
        > 0;
}

Result<> node_task(http::Listener listener, engine::SharedEngine engine, http::ServerOptions options)
{
    // Without it the providers describe every attached PDF as unreadable.
    attachments::install_pdf_reader();
    engine::turn_services().run_team = team::run_team_tool;
    auto served = serve(std::move(listener), engine, options);
    if (!served)
        log::error(SHELL_TARGET, "node stopped: {}", served.error());
    return served;
}

} // namespace qlm::server
