/*
 * Reads the rows that one computer hands to another: a digest of each chat, whole chats and
 * messages by id, a chat's messages in pieces, and whatever is newer than a given time. Each
 * function takes the store's lock first, then leases a kept statement, so the lease ends and
 * resets the statement while the lock is still held. Rows become records through the readers in
 * rows, which go by column position. The first failing bind, step or read ends the call with its
 * error, and rows already read are dropped. Nothing here writes to the database.
 */
#include "core/store/store.hpp"

#include "core/store/access.hpp"
#include "core/store/rows.hpp"

namespace qlm::store {
namespace {

// The columns stand in the same order as in export_session, because rows::session_row reads both.
// The comparison is strict, so a chat changed exactly at the bound is left out. Text order serves
// as time order even with mixed fractions: "02+00:00" sorts before "02.481+00:00" because '+'
// (0x2B) is below '.' (0x2E).
constexpr char const* CHANGED_SESSIONS
    = "SELECT id, agent, project, title, provider, model, created_at, updated_at, "
      "origin_node FROM sessions WHERE updated_at > ?1";
constexpr char const* CHANGED_MESSAGES
    = "SELECT id, session_id, role, content, model, kind, data, created_at, "
      "origin_node FROM messages WHERE created_at > ?1 ORDER BY created_at";
constexpr char const* CHANGED_TOMBSTONES = "SELECT id, ts FROM tombstones WHERE ts > ?1";

// Runs one of the three queries above, whose single parameter is the bound. The lease ends on
// return, so no statement is still reading when changed_since commits its transaction.
template <typename Read>
auto read_since(sqlite::Connection& connection, char const* sql, std::string const& since, Read read)
    -> decltype(rows::read_all(std::declval<sqlite::Statement&>(), read))
{
    auto select = QLM_TRY(connection.cached(sql));
    QLM_TRY(select->bind(1, since));
    return rows::read_all(*select, read);
}

} // namespace

Result<std::vector<SessionDigest>> session_digests(Store const& store)
{
    detail::Locked locked(store);
    // MAX over no rows is NULL, which the text reader would refuse, so COALESCE turns it into the
    // empty text: a chat without messages gives a count of 0 and an empty last_msg.
    auto select = QLM_TRY(locked.connection().cached(
        "SELECT s.id, s.updated_at, (SELECT COUNT(*) FROM messages m WHERE m.session_id=s.id), "
        "COALESCE((SELECT MAX(created_at) FROM messages m WHERE m.session_id=s.id), '') FROM sessions s"));
    return rows::read_all(*select, [](sqlite::Statement const& row) -> Result<SessionDigest> {
        SessionDigest digest;
        digest.id = QLM_TRY(row.text(0));
        digest.updated_at = QLM_TRY(row.text(1));
        digest.msg_count = QLM_TRY(row.integer(2));
        digest.last_msg = QLM_TRY(row.text(3));
        return digest;
    });
}

Result<std::vector<TombstonePair>> list_tombstones(Store const& store)
{
    detail::Locked locked(store);
    auto select = QLM_TRY(locked.connection().cached("SELECT id, ts FROM tombstones"));
    return rows::read_all(*select, rows::tombstone);
}

Result<std::vector<SessionRow>> export_session(Store const& store, std::span<std::string const> ids)
{
    detail::Locked locked(store);
    auto select = QLM_TRY(
        locked.connection().cached("SELECT id, agent, project, title, provider, model, "
                                   "created_at, updated_at, origin_node FROM sessions WHERE id=?1"));
    std::vector<SessionRow> out;
    for (auto const& id : ids) {
        // A step that found a row leaves the statement in mid-run, and SQLite refuses to bind to
        // it until it is reset. An id listed twice gives its chat twice.
        select->reset();
        QLM_TRY(select->bind(1, id));
        if (QLM_TRY(select->step()))
            out.push_back(QLM_TRY(rows::session_row(*select)));
    }
    return out;
}

Result<std::vector<MessageRow>> export_messages(Store const& store, std::span<std::string const> ids)
{
    detail::Locked locked(store);
    auto select = QLM_TRY(locked.connection().cached(
        "SELECT id, session_id, role, content, model, kind, data, created_at, origin_node FROM messages "
        "WHERE session_id=?1 ORDER BY created_at"));
    std::vector<MessageRow> out;
    for (auto const& id : ids) {
        select->reset();
        QLM_TRY(select->bind(1, id));
        // Messages are grouped by chat in the order of ids; those with equal created_at come in no
        // promised order, unlike in message_points.
        while (QLM_TRY(select->step()))
            out.push_back(QLM_TRY(rows::message_row(*select)));
    }
    return out;
}

namespace {

// Binds a point as ?2 and ?3, both null without one.
Result<> bind_point(sqlite::Statement& statement, std::optional<records::MessagePoint> const& point)
{
    // With both null, the test "?2 IS NULL" in either query lets every message of the chat
    // through, whatever ?3 holds.
    QLM_TRY(statement.bind_optional(
        2, point ? std::optional<std::string_view>(point->created_at) : std::optional<std::string_view>()));
    return statement.bind_optional(
        3, point ? std::optional<std::string_view>(point->id) : std::optional<std::string_view>());
}

} // namespace

Result<std::vector<records::MessagePoint>> message_points(
    Store const& store, std::string_view chat, std::optional<records::MessagePoint> const& through)
{
    detail::Locked locked(store);
    // The id breaks ties between equal times, making the order total. With messages (t1,a),
    // (t1,b), (t2,a) and `through` (t1,b), the first two are given: the point itself is included.
    auto select = QLM_TRY(locked.connection().cached(
        "SELECT created_at, id FROM messages WHERE session_id=?1 AND (?2 IS NULL OR created_at<?2 OR "
        "(created_at=?2 AND id<=?3)) ORDER BY created_at, id"));
    QLM_TRY(select->bind(1, chat));
    QLM_TRY(bind_point(*select, through));
    return rows::read_all(*select, [](sqlite::Statement const& row) -> Result<records::MessagePoint> {
        return records::MessagePoint {QLM_TRY(row.text(0)), QLM_TRY(row.text(1))};
    });
}

Result<std::vector<MessageRow>> messages_after(Store const& store, std::string_view chat,
    std::optional<records::MessagePoint> const& after, std::size_t count)
{
    detail::Locked locked(store);
    // The exact complement of message_points' condition, in the same order, so passing a piece's
    // last point as `after` neither repeats nor skips a message among unchanged rows. With (t1,a),
    // (t1,b), (t2,a), `after` (t1,a) and a count of 1, it gives (t1,b). A count of 0 gives
    // nothing.
    auto select = QLM_TRY(locked.connection().cached(
        "SELECT id, session_id, role, content, model, kind, data, created_at, origin_node FROM messages "
        "WHERE session_id=?1 AND (?2 IS NULL OR created_at>?2 OR (created_at=?2 AND id>?3)) "
        "ORDER BY created_at, id LIMIT ?4"));
    QLM_TRY(select->bind(1, chat));
    QLM_TRY(bind_point(*select, after));
    QLM_TRY(select->bind(4, static_cast<std::int64_t>(count)));
    return rows::read_all(*select, rows::message_row);
}

Result<Changes> changed_since(Store const& store, std::string_view since)
{
    // A time given in another form (Z, another offset, no fraction) would compare wrongly with the
    // stored texts byte by byte. The empty text stays empty and so lists everything.
    std::string bound = normalize_time(since);
    // Declared before the transaction, so that an early return rolls back while the lock is still
    // held.
    detail::Locked locked(store);
    auto& connection = locked.connection();
    // One read transaction: the three lists show one state of the file, also against the writes of
    // another connection.
    auto snapshot = QLM_TRY(sqlite::Transaction::begin_read(connection));
    Changes changes;
    changes.sessions = QLM_TRY(read_since(connection, CHANGED_SESSIONS, bound, rows::session_row));
    changes.messages = QLM_TRY(read_since(connection, CHANGED_MESSAGES, bound, rows::message_row));
    changes.tombstones = QLM_TRY(read_since(connection, CHANGED_TOMBSTONES, bound, rows::tombstone));
    QLM_TRY(snapshot.commit());
    // Read under the lock, which no waiting write holds: each of them commits after this reading.
    changes.waiting_since = detail::oldest_waiting(store);
    return changes;
}

Result<std::vector<TombstonePair>> tombstones_since(Store const& store, std::string_view since)
{
    // A time given in another form (Z, another offset, no fraction) would compare wrongly with the
    // stored texts byte by byte. The empty text stays empty and so lists everything.
    std::string bound = normalize_time(since);
    detail::Locked locked(store);
    return read_since(locked.connection(), CHANGED_TOMBSTONES, bound, rows::tombstone);
}

} // namespace qlm::store
