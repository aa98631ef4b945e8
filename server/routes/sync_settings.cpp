/*
 * Changes the stored sync settings and known peers, and reads the change log. The three handlers
 * that write change the settings in memory through a write handle, then save them to disk while
 * still holding it. Dropping a peer also clears its route record, which lives in the engine's sync
 * state behind a mutex of its own.
 */
#include "server/routes/sync.hpp"

#include "core/account/client.hpp"
#include "core/account/nodes.hpp"
#include "core/base/text.hpp"
#include "core/store/store.hpp"
#include "core/sync/sync.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/api/query.hpp"
#include "server/bodies/devices.hpp"
#include "server/bodies/settings.hpp"
#include "server/routes/route_common.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace qlm::api {

namespace {

using server::http::Request;
using server::http::Response;

constexpr std::uint64_t FEWEST_SECONDS = 10;
constexpr std::uint64_t MOST_LOG_ROWS = 5000;

struct LogQuery {
    std::int64_t since = 0;
    std::uint64_t limit = 500;
};
QLM_RECORD(LogQuery, field(&Self::since, "since", defaulted), field(&Self::limit, "limit", defaulted(std::uint64_t {500})));

// Signed in, the account call does the whole rename and no config is written here; signed out, the
// name goes into the settings and is saved.
Result<> rename_this_computer(engine::Engine& engine, std::string_view name)
{
    auto const id = engine.config.read()->node.id;
    if (account::account_token(engine)) {
        QLM_TRY(account::rename_device(engine, id, name));
        return {};
    }
    auto settings = engine.config.write();
    settings->node.name = std::string(name);
    return config::save_app_config(*settings, engine.paths);
}

} // namespace

Response post_sync_config(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::SyncConfigBody>(request));
    if (body.node_name) {
        // A blank name is skipped. The rename takes its own write handle, so it must finish before
        // the one below is taken; if it fails, the switches stay untouched.
        if (auto const name = text::trim(*body.node_name); !name.empty())
            QLM_API_TRY(rename_this_computer(*engine, name));
    }
    auto settings = engine->config.write();
    auto& sync = settings->sync;
    if (body.enabled)
        sync.enabled = *body.enabled;
    if (body.relay_url) {
        auto const relay = text::trim(*body.relay_url);
        // A blank address clears the relay, while a missing field keeps the current one.
        sync.relay_url = relay.empty() ? std::nullopt : std::optional<std::string>(relay);
    }
    // A shorter interval is raised, not refused: 3 becomes 10, 60 stays 60.
    if (body.interval_secs)
        sync.interval_secs = std::max(*body.interval_secs, FEWEST_SECONDS);
    QLM_API_TRY(config::save_app_config(*settings, engine->paths));
    return ok_response();
}

Response put_sync_peers(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::PeerBody>(request));
    auto const id = id_of(request);
    auto settings = engine->config.write();
    auto& peers = settings->sync.peers;
    auto const peer = std::ranges::find(peers, id, &config::PeerConfig::id);
    if (peer == peers.end())
        return error_response(Error("no such peer"));
    if (body.name)
        peer->name = *body.name;
    if (body.addresses) {
        // A given list replaces the old one whole, without its blank entries; an empty list leaves
        // the peer with no addresses.
        peer->addresses.clear();
        for (auto const& address : *body.addresses) {
            if (auto const trimmed = text::trim(address); !trimmed.empty())
                peer->addresses.emplace_back(trimmed);
        }
    }
    QLM_API_TRY(config::save_app_config(*settings, engine->paths));
    return ok_response();
}

Response delete_sync_peers(engine::SharedEngine const& engine, Request& request)
{
    auto const id = id_of(request);
    auto settings = engine->config.write();
    sync::remove_peer(settings->sync.peers, id);
    {
        auto& state = *engine->sync_state;
        // Taken while the settings handle is held, so code that needs both must take them in this
        // order.
        std::lock_guard lock(state.routes_mutex);
        if (auto const found = state.routes.find(id); found != state.routes.end())
            state.routes.erase(found);
    }
    QLM_API_TRY(config::save_app_config(*settings, engine->paths));
    return ok_response();
}

Response get_sync_log(engine::SharedEngine const& engine, Request& request)
{
    auto const query = QLM_API_TRY(query_record<LogQuery>(request));
    // The cap comes before the cast: 18446744073709551615 becomes 5000, where casting first would
    // give -1.
    auto const limit = static_cast<std::int64_t>(std::min(query.limit, MOST_LOG_ROWS));
    return json_list_response(QLM_API_TRY(store::sync_log_since(engine->store, query.since, limit)));
}

} // namespace qlm::api
