/*
 * Keeps the live histories of chats in memory and counts the bytes they take. keep stores a
 * history just read, find gives out snapshots of it, and add extends it in place as messages are
 * stored, or drops it when it can no longer be extended. Chats leave through erase or a full
 * clear, which keep m_bytes equal to the sum of the entries. The methods rely on the store's lock;
 * only a snapshot's release may come from outside it.
 */
#include "core/store/history_cache.hpp"

#include <algorithm>

namespace qlm::store::detail {

namespace {

// The room of a text that does not fit inside its string.
std::uint64_t text_bytes(std::string const& text)
{
    // An empty string's capacity is what fits inside the object. Where that is 15, a text with
    // capacity 30 counts 31 with its terminator, and one with capacity 15 counts 0.
    static std::size_t const inside = std::string().capacity();
    return text.capacity() > inside ? text.capacity() + 1 : 0;
}

std::uint64_t bytes_of(StoreMessage const& message, std::uint64_t data_bytes)
{
    return sizeof(StoreMessage) + sizeof(data_bytes) + text_bytes(message.id) + text_bytes(message.session_id)
        + text_bytes(message.content) + text_bytes(message.kind)
        + (message.model ? text_bytes(*message.model) : 0) + data_bytes;
}

// The rowid settles equal times; the same place does not come after itself.
bool comes_after(Place const& place, Place const& other)
{
    if (place.created_at != other.created_at)
        return place.created_at > other.created_at;
    return place.rowid > other.rowid;
}

} // namespace

std::shared_ptr<LiveHistory const> HistoryCache::find(std::string_view chat_id, Clock::time_point now)
{
    forget_idle(now);
    auto found = m_chats.find(chat_id);
    if (found == m_chats.end())
        return nullptr;
    found->second.used = now;
    auto kept = found->second.history;
    kept->readers.fetch_add(1, std::memory_order_relaxed);
    // Taken before `kept` moves into the deleter. The deleter owns the history, so a snapshot
    // stays readable after its chat is dropped from the cache.
    auto const* history = &kept->history;
    return std::shared_ptr<LiveHistory const>(history, [kept = std::move(kept)](LiveHistory const*) {
        kept->readers.fetch_sub(1, std::memory_order_release);
    });
}

std::shared_ptr<LiveHistory const> HistoryCache::keep(
    std::string_view chat_id, LiveHistory history, std::optional<Place> newest, Clock::time_point now)
{
    forget_idle(now);
    // The old entry must go first: try_emplace would leave it in place, and its bytes would be
    // counted beside the new ones.
    drop(chat_id);
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < history.messages.size(); ++i)
        bytes += bytes_of(history.messages[i], history.data_bytes[i]);
    if (bytes > m_most_bytes)
        return std::make_shared<LiveHistory const>(std::move(history));
    auto [kept, added] = m_chats.try_emplace(std::string(chat_id),
        Entry {.history = std::make_shared<Kept>(std::move(history)),
            .newest = std::move(newest),
            .used = now,
            .bytes = bytes});
    m_bytes += bytes;
    make_room(kept);
    // Goes through find so that this first snapshot is counted as a reader too. The entry is
    // there: make_room spares it and it was used just now.
    return find(chat_id, now);
}

void HistoryCache::add(StoreMessage const& message, Place place, std::uint64_t data_bytes)
{
    auto found = m_chats.find(message.session_id);
    if (found == m_chats.end())
        return;
    auto& entry = found->second;
    if (message.kind == "summary" || (entry.newest && !comes_after(place, *entry.newest))) {
        erase(found);
        return;
    }
    // A snapshot given out stays as it was: the next one is a copy.
    if (entry.history->readers.load(std::memory_order_acquire) > 0)
        entry.history = std::make_shared<Kept>(entry.history->history);
    entry.history->history.messages.push_back(message);
    entry.history->history.data_bytes.push_back(data_bytes);
    entry.newest = std::move(place);
    // Measured on the stored copy, whose strings can have other capacities than the caller's.
    auto const bytes = bytes_of(entry.history->history.messages.back(), data_bytes);
    entry.bytes += bytes;
    m_bytes += bytes;
    // make_room never drops the chat it is given, so one too large by itself has to go here.
    if (entry.bytes > m_most_bytes) {
        erase(found);
        return;
    }
    make_room(found);
}

void HistoryCache::drop(std::string_view chat_id)
{
    if (auto found = m_chats.find(chat_id); found != m_chats.end())
        erase(found);
}

void HistoryCache::clear()
{
    m_chats.clear();
    m_bytes = 0;
}

void HistoryCache::check_version(std::int64_t data_version)
{
    // No version is known before the first look, so that one clears as well.
    if (m_data_version != data_version) {
        m_chats.clear();
        m_bytes = 0;
    }
    m_data_version = data_version;
}

void HistoryCache::forget_idle(Clock::time_point now)
{
    for (auto it = m_chats.begin(); it != m_chats.end();) {
        auto next = std::next(it);
        if (now - it->second.used >= IDLE_AFTER)
            erase(it);
        it = next;
    }
}

void HistoryCache::make_room(Chats::const_iterator kept)
{
    // Either condition means at least two chats, so there is one besides `kept` to drop.
    while (m_chats.size() > MOST_CHATS || (m_bytes > m_most_bytes && m_chats.size() > 1)) {
        auto oldest = m_chats.end();
        for (auto it = m_chats.begin(); it != m_chats.end(); ++it) {
            if (it != kept && (oldest == m_chats.end() || it->second.used < oldest->second.used))
                oldest = it;
        }
        erase(oldest);
    }
}

void HistoryCache::erase(Chats::const_iterator chat)
{
    // Only the cache's share is taken off; snapshots still held keep their memory until released.
    m_bytes -= chat->second.bytes;
    m_chats.erase(chat);
}

} // namespace qlm::store::detail
