#include "core/sync/round/round.hpp"

#include "core/account/nodes.hpp"
#include "core/log/log.hpp"
#include "core/store/store.hpp"
#include "core/sync/sync.hpp"
#include "core/threads/spawn.hpp"
#include "core/trash/trash.hpp"

#include <mutex>
#include <thread>

namespace qlm::sync {

namespace {

void record_own_addresses(engine::Engine& engine)
{
    auto addresses = local_addresses(listen_port(engine));
    std::lock_guard lock(engine.sync_state->own_addresses_mutex);
    engine.sync_state->own_addresses = std::move(addresses);
}

void peer_turn(engine::Engine& engine, TeamKey const& key, config::PeerConfig const& peer)
{
    auto& state = *engine.sync_state;
    engine::RouteState route;
    {
        std::lock_guard lock(state.routes_mutex);
        if (auto const found = state.routes.find(peer.id); found != state.routes.end())
            route = found->second;
    }
    // Taken before the exchange: a change made while it runs must still go by mailbox later.
    auto const started = now_text();
    route.last_attempt = started;
    if (auto outcome = peer_exchange(engine, key, peer)) {
        route.last_ok = now_text();
        route.route = std::move(outcome->route);
        route.last_error.reset();
        route.pulled = outcome->pulled;
        route.pushed = outcome->pushed;
        [[maybe_unused]] auto stored = store::kv_set(engine.store, RELAY_SENT_PREFIX + peer.id, started);
    } else {
        route.last_error = outcome.error().message();
    }
    std::lock_guard lock(state.routes_mutex);
    state.routes[peer.id] = std::move(route);
}

} // namespace

Result<> sync_round(engine::SharedEngine const& shared)
{
    auto& engine = *shared;
    trash::housekeep(engine.paths.account_dir);
    config::SyncConfig settings;
    {
        auto const config = engine.config.read();
        settings = config->sync;
    }
    record_own_addresses(engine);
    auto const secrets = config::load_secrets(engine.paths.account_dir);
    std::optional<TeamKey> const key = secrets ? team_key(*secrets) : std::nullopt;
    if (account::list_nodes(engine)) {
        // The account's computers are reached through its mailbox, which is not built yet.
        return {};
    }
    if (!settings.enabled || settings.peers.empty() || !key)
        return {};
    for (auto const& peer : settings.peers)
        peer_turn(engine, *key, peer);
    return {};
}

Result<> run_cycle(engine::SharedEngine const& engine)
{
    return run_rounds(*engine->sync_state, [&engine] { return sync_round(engine); });
}

void start_background(engine::SharedEngine engine)
{
    auto started = spawn_detached("qlm-sync-loop", [engine = std::move(engine)] {
        sync_loop(LoopSteps {
            .wait = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); },
            .record_addresses = [&engine] { record_own_addresses(*engine); },
            .retired = [&engine] { return engine::is_retired(*engine); },
            .interval_secs = [&engine] { return engine->config.read()->sync.interval_secs; },
            .run_cycle = [&engine] { return run_cycle(engine); },
        });
    });
    if (!started)
        log::warn(LOG_TARGET, "the sync loop did not start: {}", started.error().message());
}

} // namespace qlm::sync
