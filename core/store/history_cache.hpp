#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/store.hpp"

// The live histories kept with the chats in use, behind the store's lock.
namespace qlm::store::detail {

// Where a message stands in the order of list_messages.
struct Place {
    std::string created_at;
    std::int64_t rowid = 0;
};

class HistoryCache {
public:
    using Clock = std::chrono::steady_clock;
    // A chat unused this long is read again from the file.
    static constexpr auto IDLE_AFTER = std::chrono::minutes(10);
    // Chats kept at once, and the bytes they take; past either the one unused longest goes. A
    // history larger than the bytes alone is not kept.
    static constexpr std::size_t MOST_CHATS = 64;
    static constexpr std::uint64_t MOST_BYTES = 64ULL << 20;

    explicit HistoryCache(std::uint64_t most_bytes = MOST_BYTES)
        : m_most_bytes(most_bytes)
    {
    }

    // The chat's kept history, marked as used; none when it is not kept.
    std::shared_ptr<LiveHistory const> find(std::string_view chat_id, Clock::time_point now);
    // Keeps a history just read and gives it; `newest` is the place of the chat's newest message,
    // none without one.
    std::shared_ptr<LiveHistory const> keep(
        std::string_view chat_id, LiveHistory history, std::optional<Place> newest, Clock::time_point now);
    // A message this store has just stored, at `place`. A summary changes what is live, and a
    // message that does not come after every kept one has no place at the end: either way the
    // chat is read again on its next use.
    void add(StoreMessage const& message, Place place, std::uint64_t data_bytes);
    void drop(std::string_view chat_id);
    // Forgets every chat.
    void clear();
    // Forgets every chat when another connection has written since the last look.
    void check_version(std::int64_t data_version);
    // What the kept histories take: their records, the texts that do not fit inside their strings
    // and their data as stored.
    std::uint64_t bytes() const { return m_bytes; }

private:
    // A history with the count of the snapshots of it given out and not yet let go. A snapshot is
    // let go on whichever thread holds it, outside the store's lock: the count's release and
    // acquire are what order that thread's last reads before a change in place.
    struct Kept {
        explicit Kept(LiveHistory kept)
            : history(std::move(kept))
        {
        }
        LiveHistory history;
        std::atomic<std::size_t> readers {0};
    };
    struct Entry {
        std::shared_ptr<Kept> history;
        std::optional<Place> newest;
        Clock::time_point used;
        std::uint64_t bytes = 0;
    };
    using Chats = std::map<std::string, Entry, std::less<>>;
    void forget_idle(Clock::time_point now);
    // Drops the chats unused longest, never `kept`, until the rest fits.
    void make_room(Chats::const_iterator kept);
    void erase(Chats::const_iterator chat);

    std::uint64_t m_most_bytes;
    Chats m_chats;
    std::uint64_t m_bytes = 0;
    std::optional<std::int64_t> m_data_version;
};

} // namespace qlm::store::detail
