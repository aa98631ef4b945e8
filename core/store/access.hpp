#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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
    {
    }

    sqlite::Connection& connection() { return m_connection; }

private:
    std::unique_lock<std::mutex> m_lock;
    sqlite::Connection& m_connection;
};

// The least text greater than every text that begins with the prefix, or none when there is no such
// text (an empty prefix, or one of 0xFF bytes only): with it, a prefix is a range of a key's index.
std::optional<std::string> prefix_end(std::string_view prefix);

} // namespace detail
} // namespace qlm::store
