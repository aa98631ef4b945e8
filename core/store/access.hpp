#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/chat_locks.hpp"
#include "core/store/history_cache.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"

// What the store's own operations see of a Store: its connection, under its lock.
namespace qlm::store {

namespace detail {

// The times of the writes that took theirs before waiting for the store's lock and have not
// committed yet: a row of such a time may still arrive after a reader has listed what changed.
struct WaitingTimes {
    std::mutex mutex;
    std::multiset<time::TimePoint> times;
};

} // namespace detail

struct Store::Shared {
    Shared(sqlite::Connection opened, std::shared_ptr<detail::ChatLocks> locks)
        : connection(std::move(opened))
        , chat_locks(std::move(locks))
    {
    }

    std::mutex mutex;
    sqlite::Connection connection;
    std::shared_ptr<detail::ChatLocks> chat_locks;
    detail::HistoryCache histories;
    detail::WaitingTimes waiting;
};

namespace detail {

struct Access {
    static Store::Shared& shared(Store const& store) { return *store.m_shared; }
};

// The store's connection for the length of one operation, the lock held from construction to the end
// of the scope.
class Locked {
public:
    explicit Locked(Store const& store)
        : m_lock(Access::shared(store).mutex)
        , m_connection(Access::shared(store).connection)
        , m_histories(Access::shared(store).histories)
    {
    }

    sqlite::Connection& connection() { return m_connection; }
    HistoryCache& histories() { return m_histories; }

private:
    std::unique_lock<std::mutex> m_lock;
    sqlite::Connection& m_connection;
    HistoryCache& m_histories;
};

// Makes every write of a chat's rows on the connection check that the writing thread holds the
// chat (ChatLock); again on a connection that checks already changes nothing. A check of every row
// costs a peer's batch about a third more, so the store's connections check in the builds the
// tests run (without NDEBUG) and not in the release.
Result<> guard_chat_tables(sqlite::Connection& connection, std::shared_ptr<ChatLocks> locks);
#ifdef NDEBUG
inline constexpr bool CHECK_CHAT_LOCKS = false;
#else
inline constexpr bool CHECK_CHAT_LOCKS = true;
#endif

// Several chats held at once, taken in the order of their ids; each id once.
class ChatHold {
public:
    ChatHold(Store const& store, std::vector<std::string> ids);

private:
    std::vector<ChatLock> m_held;
};

// Whether the chat has a row, on the caller's connection.
Result<bool> has_session(sqlite::Connection& connection, std::string_view id);

// Gives the chat the title and logs the change, in the caller's transaction; with `only_from`, only
// when the chat bears that title now. Whether the title was given.
Result<bool> retitle(Store const& store, sqlite::Connection& connection, std::string_view id,
    std::string_view title, std::optional<std::string_view> only_from);

// A write's time, taken before the write waits for the store and counted as waiting until this
// ends (after the write has let go of the lock, so a reader sees it a little longer, never less).
class WaitingWrite {
public:
    explicit WaitingWrite(Store const& store)
        : WaitingWrite(store, time::now())
    {
    }
    // One whose time was taken earlier.
    WaitingWrite(Store const& store, time::TimePoint taken)
        : m_waiting(Access::shared(store).waiting)
        , m_time(taken)
    {
        std::lock_guard lock(m_waiting.mutex);
        m_entry = m_waiting.times.insert(m_time);
    }
    WaitingWrite(WaitingWrite const&) = delete;
    WaitingWrite& operator=(WaitingWrite const&) = delete;
    ~WaitingWrite()
    {
        std::lock_guard lock(m_waiting.mutex);
        m_waiting.times.erase(m_entry);
    }

    time::TimePoint time() const { return m_time; }

private:
    WaitingTimes& m_waiting;
    time::TimePoint m_time;
    std::multiset<time::TimePoint>::iterator m_entry;
};

// The oldest time of a write still waiting, none when no write waits.
inline std::optional<time::TimePoint> oldest_waiting(Store const& store)
{
    auto& waiting = Access::shared(store).waiting;
    std::lock_guard lock(waiting.mutex);
    if (waiting.times.empty())
        return std::nullopt;
    return *waiting.times.begin();
}

// Schema and migrations in one write transaction, so that two programs opening one file at once
// cannot both add the same column.
Result<> bring_up_to_date(sqlite::Connection& connection);

// The least text greater than every text that begins with the prefix, or none when there is no such
// text (an empty prefix, or one of 0xFF bytes only): with it, a prefix is a range of a key's index.
std::optional<std::string> prefix_end(std::string_view prefix);

} // namespace detail
} // namespace qlm::store
