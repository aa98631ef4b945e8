/*
 * Keeps per-chat settings of shared chats in the local key-value store: drafts, hidden message
 * numbers and the full-send switch, each under its own prefix followed by the chat id. Lists are
 * stored as JSON text, and a value that is missing or unreadable reads as an empty list or as off.
 */
#include "core/people/people.hpp"

#include "core/engine/engine.hpp"
#include "core/json/json.hpp"
#include "core/store/store.hpp"
#include "core/util/json_pieces.hpp"

#include <algorithm>

namespace qlm::people {

namespace {

constexpr char DRAFTS_PREFIX[] = "shared_drafts.";
constexpr char HIDDEN_PREFIX[] = "shared_hidden.";
constexpr char FULL_SEND_PREFIX[] = "shared_fullsend.";

// A store error, an absent key and text that does not parse all come back as nullopt, so callers
// cannot tell them apart.
std::optional<json::Value> stored_json(engine::Engine const& engine, std::string const& key)
{
    auto value = store::kv_get(engine.store, key);
    if (!value || !*value)
        return std::nullopt;
    auto parsed = json::parse(**value);
    if (!parsed)
        return std::nullopt;
    return std::move(*parsed);
}

} // namespace

std::vector<json::Value> shared_drafts(engine::Engine const& engine, std::string_view chat_id)
{
    auto stored = stored_json(engine, DRAFTS_PREFIX + std::string(chat_id));
    if (!stored || !stored->is_array())
        return {};
    auto const& items = stored->array();
    return std::vector<json::Value>(items.begin(), items.end());
}

// Replaces the whole stored list; the drafts passed in are not merged with earlier ones.
Result<> set_shared_drafts(
    engine::Engine const& engine, std::string_view chat_id, std::vector<json::Value> drafts)
{
    json::Array list;
    for (auto& draft : drafts)
        list.push_back(std::move(draft));
    return store::kv_set(engine.store, DRAFTS_PREFIX + std::string(chat_id), json::to_string(list));
}

std::vector<std::int64_t> hidden_messages(engine::Engine const& engine, std::string_view chat_id)
{
    auto stored = stored_json(engine, HIDDEN_PREFIX + std::string(chat_id));
    if (!stored || !stored->is_array())
        return {};
    auto const& items = stored->array();
    auto numbers = util::json_i64_list({items.begin(), items.size()});
    // One item that is not such a number spoils the whole list.
    if (numbers.size() != items.size())
        return {};
    return numbers;
}

Result<json::Value> hide_message(engine::Engine const& engine, std::string_view chat_id, std::int64_t seq)
{
    // The list is read, extended and written back whole. Without the lock, two hides in one chat
    // at the same time could each write a list lacking the other's number.
    auto const lock = chat_lock(HIDDEN_PREFIX + std::string(chat_id));
    std::lock_guard guard(*lock);
    auto hidden = hidden_messages(engine, chat_id);
    // Hiding the same message twice leaves a single entry and still reports ok.
    if (std::ranges::find(hidden, seq) == hidden.end())
        hidden.push_back(seq);
    json::Array list;
    for (auto number : hidden)
        list.push_back(number);
    QLM_TRY(store::kv_set(engine.store, HIDDEN_PREFIX + std::string(chat_id), json::to_string(list)));
    return json::Object {{"ok", true}};
}

bool full_send(engine::Engine const& engine, std::string_view chat_id)
{
    auto value = store::kv_get(engine.store, FULL_SEND_PREFIX + std::string(chat_id));
    // Only the exact text "1" means on; a failed read, a missing key and the "0" written by
    // set_full_send all mean off.
    return value && *value && **value == "1";
}

Result<json::Value> set_full_send(engine::Engine const& engine, std::string_view chat_id, bool on)
{
    QLM_TRY(store::kv_set(engine.store, FULL_SEND_PREFIX + std::string(chat_id), on ? "1" : "0"));
    return json::Object {{"ok", true}, {"full_send", on}};
}

} // namespace qlm::people
