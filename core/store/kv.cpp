/*
 * Reads and writes the kv table, one text value per key, each call under the store's lock. Prefix
 * listing turns the prefix into a key range, whose upper end prefix_end works out.
 */
#include "core/store/store.hpp"

#include "core/store/access.hpp"
#include "core/store/rows.hpp"

namespace qlm::store {

// The smallest text after every key with the prefix: "feedback." gives "feedback/", the next byte.
// A trailing 0xFF cannot be raised, so it is cut and the byte before it raised. An empty prefix,
// or one of 0xFF bytes alone, has no end.
std::optional<std::string> detail::prefix_end(std::string_view prefix)
{
    std::string end(prefix);
    while (!end.empty()) {
        auto last = static_cast<unsigned char>(end.back());
        if (last != 0xFF) {
            end.back() = static_cast<char>(last + 1);
            return end;
        }
        end.pop_back();
    }
    return std::nullopt;
}

Result<std::optional<std::string>> kv_get(Store const& store, std::string_view key)
{
    detail::Locked locked(store);
    auto select = QLM_TRY(locked.connection().cached("SELECT v FROM kv WHERE k=?1"));
    QLM_TRY(select->bind(1, key));
    // A missing key gives no value, which differs from a key stored with an empty text.
    if (!QLM_TRY(select->step()))
        return std::optional<std::string>();
    return QLM_TRY(select->text(0));
}

Result<> kv_set(Store const& store, std::string_view key, std::string_view value)
{
    detail::Locked locked(store);
    auto upsert = QLM_TRY(locked.connection().cached(
        "INSERT INTO kv(k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v=excluded.v"));
    QLM_TRY(upsert->bind(1, key));
    QLM_TRY(upsert->bind(2, value));
    return upsert->run();
}

Result<std::vector<std::pair<std::string, std::string>>> kv_list_prefix(
    Store const& store, std::string_view prefix)
{
    // A range of the key's own byte order (the BINARY collation of the primary key): every key that
    // begins with the prefix and nothing else, served by the key's index.
    auto end = detail::prefix_end(prefix);
    detail::Locked locked(store);
    auto select
        = QLM_TRY(locked.connection().cached(end ? "SELECT k, v FROM kv WHERE k >= ?1 AND k < ?2 ORDER BY k"
                                                 : "SELECT k, v FROM kv WHERE k >= ?1 ORDER BY k"));
    // ?2 exists only in the statement with an upper end, so it is bound only then. An empty prefix
    // lists the whole table.
    QLM_TRY(select->bind(1, prefix));
    if (end)
        QLM_TRY(select->bind(2, *end));
    std::vector<std::pair<std::string, std::string>> out;
    while (QLM_TRY(select->step())) {
        std::string key = QLM_TRY(select->text(0));
        std::string value = QLM_TRY(select->text(1));
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

} // namespace qlm::store
