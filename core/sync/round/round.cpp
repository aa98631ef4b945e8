#include "core/sync/round/round.hpp"

#include "core/account/nodes.hpp"
#include "core/log/log.hpp"
#include "core/store/store.hpp"
#include "core/sync/sync.hpp"
#include "core/threads/spawn.hpp"
#include "core/trash/trash.hpp"
#include "core/util/options.hpp"
#include "core/util/text_pieces.hpp"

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

// What the round leaves for a peer it cannot reach: the changes since its watermark.
Result<bool> leave_in_relay(engine::Engine& engine, RelayTarget const& relay, std::string const& peer_id)
{
    auto const collected = QLM_TRY(collect_for(engine, peer_id));
    auto const& bundle = collected.changes.bundle;
    if (bundle.files.empty() && bundle.sessions.empty() && bundle.messages.empty() && bundle.tombstones.empty())
        return false;
    QLM_TRY(relay_put(relay, peer_id, bundle));
    QLM_TRY(mark_delivered(engine, peer_id, collected));
    return true;
}

void relay_steps(engine::Engine& engine, RelayTarget const& relay, std::span<config::PeerConfig const> peers)
{
    records::Hello own;
    {
        auto const config = engine.config.read();
        own = hello(engine, *config);
    }
    std::optional<std::string> note;
    if (auto booked = relay_address_book(engine, relay, own, peers); !booked)
        note = "address book: " + booked.error().message();
    if (auto taken = relay_mailbox(engine, relay); !taken)
        note = "mailbox: " + taken.error().message();
    auto& state = *engine.sync_state;
    std::lock_guard lock(state.relay_error_mutex);
    state.relay_error = std::move(note);
}

void peer_turn(engine::Engine& engine, TeamKey const& key, config::PeerConfig const& peer,
    std::optional<RelayTarget> const& relay)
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
        // A watermark left behind only makes the next mailbox delivery carry again what this exchange gave;
        // applying it twice changes nothing.
        [[maybe_unused]] auto stored = store::kv_set(engine.store, RELAY_SENT_PREFIX + peer.id, started);
    } else {
        auto const direct = outcome.error().message();
        route.last_error = direct;
        if (relay) {
            auto const left = leave_in_relay(engine, *relay, peer.id);
            if (!left) {
                route.last_error = direct + "; mailbox: " + left.error().message();
            } else {
                route.route = "mailbox";
                if (*left) {
                    route.last_ok = now_text();
                    route.last_error = "not reachable directly; left a bundle in the mailbox (" + direct + ")";
                }
            }
        }
    }
    std::lock_guard lock(state.routes_mutex);
    state.routes[peer.id] = std::move(route);
}

} // namespace

std::optional<std::string> relay_url_trimmed(std::optional<std::string> const& address)
{
    if (!address)
        return std::nullopt;
    return util::trim_trailing_slashes(*address);
}

Result<> sync_round(engine::SharedEngine const& shared)
{
    auto& engine = *shared;
    trash::housekeep(engine.paths.account_dir);
    config::SyncConfig settings;
    std::string own_id;
    {
        auto const config = engine.config.read();
        settings = config->sync;
        own_id = config->node.id;
    }
    record_own_addresses(engine);
    auto const secrets = config::load_secrets(engine.paths.account_dir);
    std::optional<TeamKey> const key = secrets ? team_key(*secrets) : std::nullopt;
    if (auto nodes = account::list_nodes(engine)) {
        if (!settings.enabled || !key)
            return {};
        return relay_through_mailbox(engine, std::move(*nodes), *key, own_id);
    }
    if (!settings.enabled || settings.peers.empty() || !key)
        return {};
    std::optional<RelayTarget> relay;
    if (auto base = util::non_empty(relay_url_trimmed(settings.relay_url)))
        relay = RelayTarget {std::move(*base), *key, own_id};
    if (relay)
        relay_steps(engine, *relay, settings.peers);
    for (auto const& peer : settings.peers)
        peer_turn(engine, *key, peer, relay);
    return {};
}

Result<> run_cycle(engine::SharedEngine const& engine)
{
    return run_rounds(*engine->sync_state, [&engine] { return sync_round(engine); });
}

void start_background(engine::SharedEngine engine)
{
    // Without the thread the node runs on, neither found nor announced.
    [[maybe_unused]] auto mdns = spawn_detached("qlm-mdns", [engine] { browse_mdns(engine); });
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
