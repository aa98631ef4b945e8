#include "core/sync/round/round.hpp"

#include "core/base/time.hpp"
#include "core/json/json.hpp"
#include "core/store/store.hpp"
#include "core/util/json_pieces.hpp"

#include <algorithm>

namespace qlm::sync {

std::vector<std::string> stored_texts(std::optional<std::string> const& stored)
{
    if (!stored)
        return {};
    auto parsed = json::parse(*stored);
    if (!parsed || !parsed->is_array())
        return {};
    auto const& items = *parsed->as_array();
    if (!std::all_of(items.begin(), items.end(), [](auto const& item) { return item.is_string(); }))
        return {};
    return util::json_string_list(items);
}

std::string texts_json(std::span<std::string const> texts)
{
    json::Array array;
    for (auto const& text : texts)
        array.push_back(json::Value(text));
    return json::to_string(json::Value(std::move(array)));
}

Result<Collected> collect_for(engine::Engine const& engine, std::string const& peer_id)
{
    auto const since
        = QLM_TRY(store::kv_get(engine.store, RELAY_SENT_PREFIX + peer_id)).value_or("1970-01-01T00:00:00Z");
    auto const carried = stored_texts(QLM_TRY(store::kv_get(engine.store, RELAY_CARRIED_PREFIX + peer_id)));
    // Read before collecting: a change made meanwhile goes with the next delivery.
    auto const taken = time::now();
    auto stamp = store::time_text(taken);
    auto changes = QLM_TRY(changes_since(engine, since, stamp, carried));
    // A row that waited for the store through the collection commits after it with a time taken
    // before: the watermark stays at that time, so the next delivery looks back far enough for it.
    if (changes.waiting_since && *changes.waiting_since < taken)
        stamp = store::time_text(*changes.waiting_since);
    return Collected {std::move(stamp), std::move(changes)};
}

Result<> mark_delivered(engine::Engine const& engine, std::string const& peer_id, Collected const& collected)
{
    QLM_TRY(store::kv_set(engine.store, RELAY_SENT_PREFIX + peer_id, collected.stamp));
    QLM_TRY(store::kv_set(engine.store, RELAY_CARRIED_PREFIX + peer_id, texts_json(collected.changes.carried)));
    return {};
}

} // namespace qlm::sync
