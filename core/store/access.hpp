#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/history_cache.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"

// What the store's own operations see of a Store: its connection, under its lock.
namespace qlm::store {

struct Store::Shared {
    explicit Shared(sqlite::Connection opened)
        : connection(std::move(opened))
    {
    }

    std::mutex mutex;
    sqlite::Connection connection;
    detail::HistoryCache histories;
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

// Schema and migrations in one write transaction, so that two programs opening one file at once
// cannot both add the same column.
Result<> bring_up_to_date(sqlite::Connection& connection);

// The least text greater than every text that begins with the prefix, or none when there is no such
// text (an empty prefix, or one of 0xFF bytes only): with it, a prefix is a range of a key's index.
std::optional<std::string> prefix_end(std::string_view prefix);

} // namespace detail
} // namespace qlm::store
