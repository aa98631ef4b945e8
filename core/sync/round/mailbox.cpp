#include "core/sync/round/round.hpp"

#include "core/account/client.hpp"
#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/json/json.hpp"
#include "core/store/store.hpp"
#include "core/sync/sync.hpp"
#include "core/util/json_pieces.hpp"
#include "core/util/text_pieces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace qlm::sync {

namespace {

using namespace std::chrono_literals;

constexpr char RELAY_PARTS_PREFIX[] = "sync.relay.parts.";

http::Options mailbox_client()
{
    http::Options options;
    options.total_timeout = 120s;
    return options;
}

std::string own_node_id(engine::Engine const& engine)
{
    auto const config = engine.config.read();
    return config->node.id;
}

std::vector<std::string> listed_names(json::Value const& answer)
{
    auto const* items = answer.is_object() ? answer.find("items") : nullptr;
    if (!items || !items->is_array())
        return {};
    return util::json_string_list(*items->as_array());
}

// The item stays in the mailbox only when a later round may read it: a failed fetch, bad base64,
// or an apply that failed here (the sender has already moved past those changes).
void take_phase(engine::Engine& engine, TeamKey const& key)
{
    std::optional<std::string> note;
    std::vector<std::string> names;
    if (auto listed = account::call(engine, "mail_list", json::Object {{"node_id", own_node_id(engine)}}))
        names = listed_names(*listed);
    else
        note = listed.error().message();
    for (auto const& name : names) {
        if (!is_item_name(name))
            continue;
        auto const fetched = account::request(mailbox_client(), engine, "mail_get",
            json::Object {{"node_id", own_node_id(engine)}, {"name", name}}, true);
        if (!fetched) {
            note = fetched.error().message();
            continue;
        }
        auto const* data = fetched->is_object() ? fetched->find("data") : nullptr;
        auto const text = data ? data->as_string().value_or("") : std::string_view();
        auto const decoded = encoding::base64_decode(text);
        if (!decoded) {
            note = decoded.error().message();
            continue;
        }
        if (auto opened = open_with_team_key(key, *decoded)) {
            if (auto bundle = records::bundle_from_json(std::string_view(
                    reinterpret_cast<char const*>(opened->data()), opened->size()))) {
                if (auto applied = apply_bundle(engine, *bundle); !applied) {
                    note = applied.error().message();
                    continue;
                }
            }
        }
        // A letter that stays is fetched and applied again next round; applying it twice changes nothing.
        [[maybe_unused]] auto deleted
            = account::call(engine, "mail_del", json::Object {{"node_id", own_node_id(engine)}, {"name", name}});
    }
    auto& state = *engine.sync_state;
    std::lock_guard lock(state.relay_error_mutex);
    state.relay_error = std::move(note);
}

// Over the batch without its sender: the sender's Hello carries the time it was made, which would
// make every retried delivery put again what it already left.
std::string batch_digest(records::Bundle batch)
{
    batch.from.reset();
    std::string text;
    records::encode_bundle(text, batch);
    return util::hex_lower(crypto::sha256(text));
}

std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The delivery's own faults (store, collecting) end the whole operation; a failed put is the
// computer's and is recorded in its route.
Result<> deliver(engine::Engine& engine, TeamKey const& key, std::string const& own_id, std::string const& id,
    std::string const& direct, engine::RouteState& route)
{
    auto const parts_key = RELAY_PARTS_PREFIX + id;
    auto collected = QLM_TRY(collect_for(engine, id));
    auto split = split_into_batches(std::move(collected.changes.bundle), MAILBOX_BATCH_LIMIT);
    route.waiting_large = split.too_large;
    if (split.batches.empty()) {
        route.route = "mailbox";
        route.last_error = fmt::format("not reachable directly ({}); nothing new to leave", direct);
        return {};
    }
    auto left = stored_texts(QLM_TRY(store::kv_get(engine.store, parts_key)));
    auto const prefix = util::alnum_prefix(own_id, 12);
    auto const count = split.batches.size();
    for (std::size_t index = 0; index < count; ++index) {
        std::string text;
        records::encode_bundle(text, split.batches[index]);
        auto const digest = batch_digest(split.batches[index]);
        if (std::find(left.begin(), left.end(), digest) != left.end())
            continue;
        auto const sealed = seal_with_team_key(key, encoding::bytes_of(text));
        auto const name = fmt::format("{}-{}-{:03}.bundle", prefix, now_ms(), index);
        auto put = account::request(mailbox_client(), engine, "mail_put",
            json::Object {{"to", id}, {"name", name}, {"data", encoding::base64_encode(sealed)}}, true);
        if (!put) {
            route.last_error = fmt::format("{}; mailbox: part {} of {}: {}", direct, index + 1, count, put.error().message());
            return {};
        }
        left.push_back(digest);
        QLM_TRY(store::kv_set(engine.store, parts_key, texts_json(left)));
    }
    QLM_TRY(mark_delivered(engine, id, collected));
    QLM_TRY(store::kv_set(engine.store, parts_key, "[]"));
    route.route = "mailbox";
    route.last_ok = now_text();
    route.last_error = fmt::format("not reachable directly ({}); left in the mailbox", direct);
    return {};
}

} // namespace

Result<> relay_through_mailbox(
    engine::Engine& engine, std::vector<account::NodeEntry> nodes, TeamKey const& key, std::string const& own_id)
{
    take_phase(engine, key);
    auto& state = *engine.sync_state;
    for (auto& node : nodes) {
        {
            std::lock_guard lock(state.reported_mutex);
            state.reported[node.node_id] = node.addresses;
        }
        engine::RouteState route;
        {
            std::lock_guard lock(state.routes_mutex);
            if (auto const found = state.routes.find(node.node_id); found != state.routes.end())
                route = found->second;
        }
        route.name = node.name;
        // Taken before the exchange: a change made while it runs must still go by mailbox later.
        auto const started = now_text();
        route.last_attempt = started;
        if (auto outcome = peer_exchange(engine, key, {node.node_id, node.name, {}})) {
            route.last_ok = now_text();
            route.route = std::move(outcome->route);
            route.last_error.reset();
            route.pulled = outcome->pulled;
            route.pushed = outcome->pushed;
            // A watermark left behind only makes the next mailbox delivery carry again what this exchange
            // gave; applying it twice changes nothing.
            [[maybe_unused]] auto stored = store::kv_set(engine.store, RELAY_SENT_PREFIX + node.node_id, started);
        } else {
            QLM_TRY(deliver(engine, key, own_id, node.node_id, outcome.error().message(), route));
        }
        std::lock_guard lock(state.routes_mutex);
        state.routes[node.node_id] = std::move(route);
    }
    return {};
}

} // namespace qlm::sync
