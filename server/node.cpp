#include "server/node.hpp"

#include "core/account/account.hpp"
#include "core/account/loop/loop.hpp"
#include "core/attachments/attachments.hpp"
#include "core/config/app_config.hpp"
#include "core/email/email.hpp"
#include "core/engine/turn/turn_tool.hpp"
#include "core/http/http_client.hpp"
#include "core/local/install.hpp"
#include "core/log/log.hpp"
#include "core/media_make/make.hpp"
#include "core/models/services_sharing.hpp"
#include "core/office/office.hpp"
#include "core/phone/phone.hpp"
#include "core/runners/runners.hpp"
#include "core/scripts/scripts.hpp"
#include "core/store/store.hpp"
#include "core/sync/round/round.hpp"
#include "core/sync/sync.hpp"
#include "core/team/team.hpp"
#include "core/threads/spawn.hpp"
#include "core/triggers/triggers.hpp"
#include "core/uipack/uipack.hpp"
#include "core/util/numbers.hpp"
#include "server/placement.hpp"
#include "server/route_table.hpp"
#include "server/state/engine_holder.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <thread>

namespace qlm::server {

namespace {

constexpr std::string_view SERVER_TARGET = "zk_server";
constexpr std::string_view SHELL_TARGET = "quillmere_lib";
// The goodbyes leave as the responder ends; a responder that does not end is left to the exit.
constexpr std::chrono::seconds MDNS_GOODBYE_WAIT {2};
// How long a stop waits for the requests that waited on an outside service to answer with its end,
// when some of those waits were not a request's (a trigger's turn, a sync round).
constexpr std::chrono::milliseconds ANSWERS_WAIT {500};
constexpr std::chrono::milliseconds ANSWERS_LOOK {2};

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

// Connections whose requests are being answered.
std::size_t busy_connections(http::Server const& server)
{
    auto const active = server.active_connections();
    return active - std::min(active, server.resting_connections());
}

// A stop first ends every request to an outside service, so that a send waiting on a model that
// has not begun its answer fails at once and answers with that error before its connection is
// shut; the server would otherwise wait its whole grace for it.
void end_outside_requests(http::Server const& server)
{
    auto const busy = busy_connections(server);
    auto const waiting = qlm::http::stop_all_transfers();
    if (waiting == 0)
        return;
    for (auto const until = std::chrono::steady_clock::now() + ANSWERS_WAIT;
         busy_connections(server) + waiting > busy && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(ANSWERS_LOOK);
}

Result<> serve(http::Listener listener, engine::SharedEngine const& engine, http::ServerOptions options,
    std::stop_token stop)
{
    auto const port = listener.port();
    engine::set_port(*engine, port);
    // Awaited, once a process: the first page served already comes from the pack on disk.
    uipack::load_active_pack(engine->paths.data_root);

    bool removed = false;
    {
        auto config = engine->config.write();
        removed = remove_pc_providers(*config);
        if (removed) {
            // Not fatal: the reload below then brings the entries back for this run.
            [[maybe_unused]] auto saved = config::save_app_config(*config, engine->paths);
        }
    }
    // Not fatal either: the Engine keeps the settings it was built with. Without a removal they
    // are the files it was just built from.
    if (removed) {
        [[maybe_unused]] auto reloaded = engine::reload_config(*engine);
    }
    start_autostart_runners(*engine);

    auto holder = std::make_shared<api::EngineHolder>(engine, start_background_tasks);
    auto router = QLM_TRY(api::build_router(holder));
    {
        auto const config = engine->config.read();
        log::info(SERVER_TARGET, "Quillmere node '{}' listening on http://{}  (data: {})", config->node.name,
            listener.local_address(), engine->paths.account_dir.string());
    }
    auto server = QLM_TRY(http::Server::start(std::move(listener), make_service(std::move(router)), options));
    // Once the node answers: these threads first wait seconds, and nothing served first needs the
    // scripts.
    start_background_tasks(engine, port);
    spawn_agent_placement(engine);
    // Once per process: the local model state is every Engine's.
    local::spawn_runtime_check(engine->local);
    if (auto started = spawn_detached("scripts", [paths = engine->paths] { training::write_scripts(paths); });
        !started)
        training::write_scripts(engine->paths);
    // Beside the first requests: the log is sized in short steps that a commit waits for at most
    // once. Without a thread for it commits only stay as they were.
    [[maybe_unused]] auto sizing = spawn_detached("store-log", [engine] {
        if (auto sized = store::presize_log(engine->store); !sized)
            log::warn(SERVER_TARGET, "the chat store's log grows as it is written: {}", sized.error());
    });
    std::stop_callback const stop_serving(stop, [&server] {
        end_outside_requests(*server);
        server->stop();
        // Gone from the network at once, not when the others' records of it run out.
        sync::stop_mdns(MDNS_GOODBYE_WAIT);
    });
    return server->wait();
}

std::optional<std::chrono::milliseconds> wait_from_environment(char const* name)
{
    if (auto const value = util::u64_from_environment(name))
        return std::chrono::milliseconds(*value);
    return std::nullopt;
}

// The interface-pack updater's timetable; tests shorten it with QLM_UI_PACK_FIRST_MS and
// QLM_UI_PACK_EVERY_MS.
uipack::UpdaterWaits updater_waits()
{
    uipack::UpdaterWaits waits;
    if (auto const first = wait_from_environment("QLM_UI_PACK_FIRST_MS"))
        waits.first = *first;
    if (auto const every = wait_from_environment("QLM_UI_PACK_EVERY_MS"))
        waits.every = *every;
    return waits;
}

void start_pack_updater(engine::SharedEngine const& engine)
{
    // A build without the packs' key takes no pack, so there is nothing for a thread to wait for.
    if (!uipack::pack_public_key())
        return;
    uipack::Updater updater {
        .data_root = engine->paths.data_root,
        .service_url = [engine] { return engine->config.read()->account.service_url; },
        .retired = [engine] { return engine::is_retired(*engine); },
        .waits = updater_waits(),
    };
    if (auto started
        = spawn_detached("ui-pack-updater", [updater = std::move(updater)] { uipack::update_loop(updater); });
        !started)
        log::error(
            SERVER_TARGET, "the interface-pack updater did not start: {}", started.error().full_text());
}

} // namespace

void start_background_tasks(engine::SharedEngine const& engine, std::uint16_t port)
{
    if (auto started = triggers::start_loop(engine); !started)
        log::error(SERVER_TARGET, "the trigger loop did not start: {}", started.error().full_text());
    sync::start_background(engine);
    if (auto started = office::start_line(engine); !started)
        log::error(SERVER_TARGET, "the office line did not start: {}", started.error().full_text());
    // A line set up before has its webhook key from the start, and no caller ever makes one.
    if (engine->config.read()->phone != config::PhoneConfig {}) {
        if (auto made = phone::make_webhook_key(engine->paths.account_dir); !made)
            log::warn(
                SERVER_TARGET, "the phone line's webhook key was not made: {}", made.error().full_text());
    }
    phone::start_event_drain(engine);
    account::start_account_loop(engine, port);
    start_pack_updater(engine);
}

triggers::Mailbox mail_triggers_mailbox()
{
    return triggers::Mailbox {
        .list_messages =
            [](config::Secrets const& secrets, config::EmailAccount const& account, std::string_view mailbox,
                std::size_t limit, bool unseen_only) {
                return email::list_messages(secrets, account, mailbox, limit, unseen_only);
            },
        .read_message
        = [](config::Secrets const& secrets, config::EmailAccount const& account, std::string_view mailbox,
              std::uint32_t uid, bool mark_seen) -> Result<std::string> {
            return QLM_TRY(email::read_message(secrets, account, mailbox, uid, mark_seen)).body;
        },
    };
}

bool remove_pc_providers(config::AppConfig& config)
{
    return std::erase_if(config.providers, [](auto const& entry) { return entry.first.starts_with("pc-"); })
        > 0;
}

Result<> node_task(
    http::Listener listener, engine::SharedEngine engine, http::ServerOptions options, std::stop_token stop)
{
    // Without it the providers describe every attached PDF as unreadable.
    attachments::install_pdf_reader();
    // The modules that build on the turn add their tools to it, in the order a turn offers them.
    phone::register_tools();
    media::register_tools();
    team::register_tools();
    engine::register_turn_tools();
    sync::install_services_import([](engine::Engine& target) { return services::import_services(target); });
    account::install_sync_start([](engine::SharedEngine const& target) { return sync::run_cycle(target); });
    triggers::set_mailbox(mail_triggers_mailbox());
    account::install_services_exchange(account::start_exchange_services);
    auto served = serve(std::move(listener), engine, options, std::move(stop));
    if (!served)
        log::error(SHELL_TARGET, "node stopped: {}", served.error());
    return served;
}

} // namespace qlm::server
