#include "core/store/history_cache.hpp"

#include <algorithm>

namespace qlm::store::detail {

namespace {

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
    return found->second.history;
}

void HistoryCache::keep(
    std::string_view chat_id, LiveHistory history, std::optional<Place> newest, Clock::time_point now)
{
    forget_idle(now);
    if (m_chats.size() >= MOST_CHATS) {
        auto oldest
            = std::ranges::min_element(m_chats, {}, [](auto const& pair) { return pair.second.used; });
        m_chats.erase(oldest);
    }
    m_chats.insert_or_assign(std::string(chat_id),
        Entry {.history = std::make_shared<LiveHistory>(std::move(history)),
            .newest = std::move(newest),
            .used = now});
}

void HistoryCache::add(StoreMessage const& message, Place place, std::uint64_t data_bytes)
{
    auto found = m_chats.find(message.session_id);
    if (found == m_chats.end())
        return;
    auto& entry = found->second;
    if (message.kind == "summary" || (entry.newest && !comes_after(place, *entry.newest))) {
        m_chats.erase(found);
        return;
    }
    // A snapshot given out stays as it was: the next one is a copy.
    if (entry.history.use_count() > 1)
        entry.history = std::make_shared<LiveHistory>(*entry.history);
    entry.history->messages.push_back(message);
    entry.history->data_bytes.push_back(data_bytes);
    entry.newest = std::move(place);
}

void HistoryCache::drop(std::string_view chat_id)
{
    if (auto found = m_chats.find(chat_id); found != m_chats.end())
        m_chats.erase(found);
}

void HistoryCache::check_version(std::int64_t data_version)
{
    if (m_data_version != data_version)
        m_chats.clear();
    m_data_version = data_version;
}

void HistoryCache::forget_idle(Clock::time_point now)
{
    std::erase_if(m_chats, [&](auto const& pair) { return now - pair.second.used >= IDLE_AFTER; });
}

} // namespace qlm::store::detail
