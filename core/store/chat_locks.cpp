/*
 * Gives each chat of a database file a lock that one thread holds at a time, and makes SQLite
 * refuse writes to a chat's rows from a thread without it. chat_locks_of hands the same ChatLocks
 * to every store on one file; ChatLock and ChatHold take locks from it and give them back when
 * they go. guard_chat_tables puts triggers on a connection that ask held_here before a row is
 * written.
 */
#include "core/store/chat_locks.hpp"

#include "core/store/access.hpp"
#include "core/store/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

namespace qlm::store {

namespace detail {

void ChatLocks::lock(std::string_view chat_id)
{
    auto const me = std::this_thread::get_id();
    std::unique_lock guard(m_mutex);
    auto found = m_entries.find(chat_id);
    if (found == m_entries.end())
        found = m_entries.try_emplace(std::string(chat_id)).first;
    auto& entry = found->second;
    if (entry.depth > 0 && entry.owner == me) {
        ++entry.depth;
        return;
    }
    // Counted before the wait, so an unlock meanwhile sees a waiter and keeps the entry, with the
    // condition variable this thread sleeps on. The reference to the entry stays good even if
    // other chats make the map grow.
    ++entry.waiting;
    entry.freed.wait(guard, [&] { return entry.depth == 0; });
    --entry.waiting;
    entry.owner = me;
    entry.depth = 1;
}

void ChatLocks::unlock(std::string_view chat_id)
{
    std::lock_guard guard(m_mutex);
    auto found = m_entries.find(chat_id);
    if (found == m_entries.end())
        return;
    auto& entry = found->second;
    // Each lock needs its own unlock: taken twice by one thread, depth goes 2, 1, 0, and the chat
    // is free only at 0.
    if (--entry.depth > 0)
        return;
    entry.owner = {};
    // An entry no one waits for can go. Otherwise one waiter wakes and tests depth again, since
    // another thread may have taken the chat first.
    if (entry.waiting == 0)
        m_entries.erase(found);
    else
        entry.freed.notify_one();
}

bool ChatLocks::held_here(std::string_view chat_id) const
{
    std::lock_guard guard(m_mutex);
    auto found = m_entries.find(chat_id);
    return found != m_entries.end() && found->second.depth > 0
        && found->second.owner == std::this_thread::get_id();
}

std::size_t ChatLocks::waiting(std::string_view chat_id) const
{
    std::lock_guard guard(m_mutex);
    auto found = m_entries.find(chat_id);
    return found == m_entries.end() ? 0 : found->second.waiting;
}

std::shared_ptr<ChatLocks> chat_locks_of(std::string const& file_name)
{
    std::error_code failed;
    auto key = std::filesystem::weakly_canonical(std::filesystem::absolute(file_name, failed), failed);
    if (failed)
        key = file_name;
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<ChatLocks>> all;
    std::lock_guard guard(mutex);
    // The files of stores long closed (a test opens many) are let go as new ones come.
    std::erase_if(all, [](auto const& entry) { return entry.second.expired(); });
    // A new key starts with an empty weak pointer, so a first store and one opened after the last
    // let go both make new locks. The map itself keeps none alive.
    auto& slot = all[key.string()];
    if (auto kept = slot.lock())
        return kept;
    auto made = std::make_shared<ChatLocks>();
    slot = made;
    return made;
}

namespace {

// Each row of a chat that a statement adds, changes or removes must belong to a chat the writing
// thread holds: a write that forgets the lock fails, naming the rule, rather than slip in beside
// the trash's copy of the chat.
struct Guarded {
    char const* table;
    char const* chat; // the column that names the row's chat
};
constexpr Guarded GUARDED[]
    = {{"sessions", "id"}, {"messages", "session_id"}, {"held_messages", "session_id"}};

// Temporary triggers belong to one connection and are not written to the file, so each connection
// needs its own.
std::string guards()
{
    constexpr char RULE[] = "BEGIN SELECT RAISE(ABORT, 'a chat was written without its lock'); END;";
    std::string sql;
    for (auto const& [table, chat] : GUARDED) {
        sql += fmt::format("CREATE TEMP TRIGGER IF NOT EXISTS {0}_added BEFORE INSERT ON main.{0} "
                           "WHEN NOT qlm_chat_held(NEW.{1}) {2}\n",
            table, chat, RULE);
        // An update can move a row to another chat: changing session_id from a to b needs both a
        // and b held.
        sql += fmt::format("CREATE TEMP TRIGGER IF NOT EXISTS {0}_changed BEFORE UPDATE ON main.{0} "
                           "WHEN NOT qlm_chat_held(OLD.{1}) OR NOT qlm_chat_held(NEW.{1}) {2}\n",
            table, chat, RULE);
        sql += fmt::format("CREATE TEMP TRIGGER IF NOT EXISTS {0}_removed BEFORE DELETE ON main.{0} "
                           "WHEN NOT qlm_chat_held(OLD.{1}) {2}\n",
            table, chat, RULE);
    }
    return sql;
}

} // namespace

Result<> guard_chat_tables(sqlite::Connection& connection, std::shared_ptr<ChatLocks> locks)
{
    // SQLite calls the test on the thread that runs the statement, so held_here judges the writer
    // itself.
    QLM_TRY(connection.define_test(
        "qlm_chat_held", [locks = std::move(locks)](std::string_view id) { return locks->held_here(id); }));
    return connection.execute(guards().c_str());
}

ChatHold::ChatHold(Store const& store, std::vector<std::string> ids)
{
    // One order for everyone: holds for {b, a} and {a, b} both take a first, so neither can wait
    // for the other while keeping what it needs.
    std::ranges::sort(ids);
    auto const repeated = std::ranges::unique(ids);
    ids.erase(repeated.begin(), repeated.end());
    m_held.reserve(ids.size());
    for (auto const& id : ids)
        m_held.push_back(lock_chat(store, id));
}

} // namespace detail

ChatLock::ChatLock(std::shared_ptr<detail::ChatLocks> locks, std::string chat_id)
    : m_locks(std::move(locks))
    , m_chat_id(std::move(chat_id))
{
    m_locks->lock(m_chat_id);
}

ChatLock::ChatLock(ChatLock&& other) noexcept
    : m_locks(std::move(other.m_locks))
    , m_chat_id(std::move(other.m_chat_id))
{
}

ChatLock& ChatLock::operator=(ChatLock&& other) noexcept
{
    if (this != &other) {
        // Must come before the members are replaced, while m_chat_id still names the chat to
        // unlock.
        release();
        m_locks = std::move(other.m_locks);
        m_chat_id = std::move(other.m_chat_id);
    }
    return *this;
}

ChatLock::~ChatLock()
{
    release();
}

void ChatLock::release()
{
    // Emptying m_locks first makes a second release, or one on a moved-from lock, do nothing.
    if (auto locks = std::exchange(m_locks, nullptr))
        locks->unlock(m_chat_id);
}

ChatLock lock_chat(Store const& store, std::string_view chat_id)
{
    return ChatLock(detail::Access::shared(store).chat_locks, std::string(chat_id));
}

} // namespace qlm::store
