/*
 * Appends changes to the sync_log table and reads them back in the order of seq. log_change writes
 * one row on the connection its caller passes in and takes no lock itself, while sync_log_since
 * takes the store's lock for its whole read. Payloads are stored as JSON text and parsed again on
 * the way out.
 */
#include "core/store/store.hpp"

#include "core/json/json.hpp"
#include "core/store/access.hpp"

namespace qlm::store {

// The row joins whatever transaction is open on the caller's connection, so a change rolled back
// there takes its log row with it.
Result<> log_change(Store const& store, sqlite::Connection& connection, std::string_view entity,
    std::string_view entity_id, std::string_view op, json::Value const& payload)
{
    auto insert = QLM_TRY(connection.cached(
        "INSERT INTO sync_log(node_id, ts, entity, entity_id, op, payload) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
    QLM_TRY(insert->bind(1, store.node_id()));
    QLM_TRY(insert->bind(2, time_text(time::now())));
    QLM_TRY(insert->bind(3, entity));
    QLM_TRY(insert->bind(4, entity_id));
    QLM_TRY(insert->bind(5, op));
    QLM_TRY(insert->bind(6, json::to_string(payload)));
    return insert->run();
}

// `since` itself is left out: a reader that got rows up to seq 42 passes 42 to go on after them.
Result<std::vector<json::Value>> sync_log_since(Store const& store, std::int64_t since, std::int64_t limit)
{
    detail::Locked locked(store);
    auto select
        = QLM_TRY(locked.connection().cached("SELECT seq, node_id, ts, entity, entity_id, op, payload "
                                             "FROM sync_log WHERE seq > ?1 ORDER BY seq ASC LIMIT ?2"));
    QLM_TRY(select->bind(1, since));
    QLM_TRY(select->bind(2, limit));
    std::vector<json::Value> out;
    while (QLM_TRY(select->step())) {
        std::int64_t seq = QLM_TRY(select->integer(0));
        std::string node_id = QLM_TRY(select->text(1));
        std::string ts = QLM_TRY(select->text(2));
        std::string entity = QLM_TRY(select->text(3));
        std::string entity_id = QLM_TRY(select->text(4));
        std::string op = QLM_TRY(select->text(5));
        // A payload that does not parse goes out as JSON null, and its row is kept.
        auto payload = json::parse(QLM_TRY(select->text(6)));
        json::Object row {
            {"entity", entity},
            {"entity_id", entity_id},
            {"node_id", node_id},
            {"op", op},
            {"payload", payload ? std::move(*payload) : json::Value()},
            {"seq", seq},
            {"ts", ts},
        };
        out.emplace_back(std::move(row));
    }
    return out;
}

} // namespace qlm::store
