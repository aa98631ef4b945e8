/*
 * Writes and reads the messages of a chat. An append makes the message's id, time and JSON text
 * before it takes a lock, then stores the row, the chat's updated_at and a change-log row in one
 * transaction and hands the message to the history cache. A message can also wait in held_messages
 * first, to be moved into messages or taken back later. Reads order a chat by created_at and then
 * rowid, and a Place, the two together, marks where a partial read begins. The live history is the
 * newest summary with the messages after those it covers, kept in memory until another connection
 * writes. Writers take the chat's lock first and the store's lock second.
 */
#include "core/store/store.hpp"

#include "core/base/ids.hpp"
#include "core/json/json.hpp"
#include "core/store/access.hpp"
#include "core/store/rows.hpp"

#include <algorithm>
#include <cstdint>

namespace qlm::store {

namespace {

constexpr char INSERT_MESSAGE[] = "INSERT INTO messages(id, session_id, role, content, model, kind, data, "
                                  "created_at, origin_node) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)";
// The same columns under the same numbers as INSERT_MESSAGE, since insert_row binds both texts
// with one set of calls. A column added to one table has to be added to both texts and to the
// binds.
constexpr char INSERT_HELD[] = "INSERT INTO held_messages(id, session_id, role, content, model, kind, data, "
                               "created_at, origin_node) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)";

StoreMessage new_message(std::string_view session_id, Role role, std::string_view content,
    std::optional<std::string_view> model, std::string_view kind, std::optional<json::Value> data,
    time::TimePoint now)
{
    return StoreMessage {
        .id = ids::new_uuid_v4(),
        .session_id = std::string(session_id),
        .role = role,
        .content = std::string(content),
        .created_at = now,
        .model = model ? std::optional<std::string>(*model) : std::nullopt,
        .kind = std::string(kind),
        .data = std::move(data),
    };
}

// The text is made once per message: it goes into the row, and its size goes to the history cache.
std::optional<std::string> data_text_of(StoreMessage const& message)
{
    if (!message.data)
        return std::nullopt;
    return json::to_string(*message.data);
}

// One of the two inserts above for the message; gives its rowid.
Result<std::int64_t> insert_row(Store const& store, sqlite::Connection& connection, char const* sql,
    StoreMessage const& message, std::string const& created_at, std::optional<std::string> const& data_text)
{
    auto insert = QLM_TRY(connection.cached(sql));
    QLM_TRY(insert->bind(1, message.id));
    QLM_TRY(insert->bind(2, message.session_id));
    QLM_TRY(insert->bind(3, records::role_text(message.role)));
    QLM_TRY(insert->bind(4, message.content));
    QLM_TRY(insert->bind_optional(5, message.model));
    QLM_TRY(insert->bind(6, message.kind));
    QLM_TRY(insert->bind_optional(7, data_text));
    QLM_TRY(insert->bind(8, created_at));
    // The origin is the node of the store that writes, not a part of the message.
    QLM_TRY(insert->bind(9, store.node_id()));
    QLM_TRY(insert->run());
    // Read at once, while the store's lock is held: the next insert on this connection, such as
    // one into the change log, would replace the number.
    return connection.last_insert_rowid();
}

// The message row with its chat's updated_at and its change-log row, in the caller's transaction.
Result<std::int64_t> store_row(Store const& store, sqlite::Connection& connection, char const* touch_sql,
    StoreMessage const& message, std::string const& created_at, std::optional<std::string> const& data_text)
{
    // The rowid is kept from here on, as the steps below may insert rows of their own. An error in
    // any of them returns before the caller commits, so the message, the chat's time and the log
    // row appear together or not at all.
    auto rowid = QLM_TRY(insert_row(store, connection, INSERT_MESSAGE, message, created_at, data_text));
    auto touch = QLM_TRY(connection.cached(touch_sql));
    // Both texts passed as touch_sql take the time as ?1 and the chat's id as ?2; a new one must
    // do the same.
    QLM_TRY(touch->bind(1, created_at));
    QLM_TRY(touch->bind(2, message.session_id));
    QLM_TRY(touch->run());
    QLM_TRY(log_change(store, connection, "message", message.id, "upsert", message_to_value(message)));
    return rowid;
}

// Runs in the caller's transaction, so that a title is never stored without the message it came
// with. Without a first title it does nothing.
Result<> take_first_title(Store const& store, sqlite::Connection& connection, std::string_view session_id,
    std::optional<FirstTitle> const& first_title)
{
    if (first_title)
        QLM_TRY(detail::retitle(store, connection, session_id, first_title->title, first_title->untitled));
    return {};
}

} // namespace

Result<StoreMessage> append_message(Store const& store, std::string_view session_id, Role role,
    std::string_view content, std::optional<std::string_view> model, std::string_view kind,
    std::optional<json::Value> data, std::optional<FirstTitle> first_title)
{
    // The id and the time come before the lock: a caller that waits for it keeps its place in time.
    detail::WaitingWrite waiting(store);
    auto message = new_message(session_id, role, content, model, kind, std::move(data), waiting.time());
    auto created_at = time_text(message.created_at);
    auto const data_text = data_text_of(message);

    // The chat's lock comes before the store's, here as in hold_message, publish_message and
    // discard_message. Taking them the other way round in one place could leave two threads
    // waiting for each other.
    auto const held = lock_chat(store, session_id);
    detail::Locked locked(store);
    auto& connection = locked.connection();
    auto transaction = QLM_TRY(sqlite::Transaction::begin(connection));
    // An append sets updated_at outright, while publish_message takes the later of the two times,
    // as its message may be old by then.
    auto rowid = QLM_TRY(store_row(
        store, connection, "UPDATE sessions SET updated_at=?1 WHERE id=?2", message, created_at, data_text));
    QLM_TRY(take_first_title(store, connection, session_id, first_title));
    QLM_TRY(transaction.commit());
    // The cache is told only after the commit, so a failed transaction leaves it as it was. It has
    // to be told here: data_version does not change for a connection's own commits, so the check
    // in kept_history would not notice this message.
    locked.histories().add(message, detail::Place {.created_at = std::move(created_at), .rowid = rowid},
        data_text ? data_text->size() : 0);
    return message;
}

HeldMessage::HeldMessage(Store store, StoreMessage message, std::optional<std::string> data_text,
    std::unique_ptr<detail::WaitingWrite> waiting)
    : m_store(std::move(store))
    , m_message(std::move(message))
    , m_data_text(std::move(data_text))
    , m_waiting(std::move(waiting))
{
}

// The moves and the destructor are defined where WaitingWrite is a complete type, which the
// unique_ptr needs to delete it.
HeldMessage::HeldMessage(HeldMessage&& other) noexcept = default;
HeldMessage& HeldMessage::operator=(HeldMessage&& other) noexcept = default;
// Letting go of a held message does not delete its row. That is left to discard_message, or to the
// next open of the file, which clears the table.
HeldMessage::~HeldMessage() = default;

// Puts the message on disk without making it part of the chat: updated_at, the change log and the
// history cache stay as they are until publish_message.
Result<HeldMessage> hold_message(Store const& store, std::string_view session_id, Role role,
    std::string_view content, std::optional<std::string_view> model, std::string_view kind,
    std::optional<json::Value> data)
{
    // On the heap so that it can move into the HeldMessage and last until the message is
    // published, discarded or dropped, beyond the locks taken below.
    auto waiting = std::make_unique<detail::WaitingWrite>(store);
    auto message = new_message(session_id, role, content, model, kind, std::move(data), waiting->time());
    auto data_text = data_text_of(message);
    {
        auto const held = lock_chat(store, session_id);
        detail::Locked locked(store);
        // Foreign keys would refuse a row for an unknown chat too, but this way the caller gets a
        // NotFound error it can tell from others.
        if (!QLM_TRY(detail::has_session(locked.connection(), session_id)))
            return fail(NO_SUCH_SESSION, ErrorKind::NotFound);
        // The rowid given back is of no use: the message gets another one when it enters messages.
        // A single insert needs no transaction around it.
        QLM_TRY(insert_row(
            store, locked.connection(), INSERT_HELD, message, time_text(message.created_at), data_text));
    }
    return HeldMessage(store, std::move(message), std::move(data_text), std::move(waiting));
}

// Takes the held message by value, so it is used up whether the call succeeds or fails. The delete
// from held_messages and the insert into messages share a transaction: after a crash the message
// is in one table or the other, never in both.
Result<StoreMessage> publish_message(HeldMessage held, std::optional<FirstTitle> first_title)
{
    auto const& message = held.m_message;
    // The message keeps the time at which it was held, so it sorts before those appended
    // meanwhile. Held at 10:00 and published after another came at 10:05, it is listed first and
    // updated_at stays 10:05.
    auto created_at = time_text(message.created_at);
    auto const chat = lock_chat(held.m_store, message.session_id);
    detail::Locked locked(held.m_store);
    auto& connection = locked.connection();
    auto transaction = QLM_TRY(sqlite::Transaction::begin(connection));
    auto release = QLM_TRY(connection.cached("DELETE FROM held_messages WHERE id=?1"));
    QLM_TRY(release->bind(1, message.id));
    QLM_TRY(release->run());
    // The id is the table's primary key, so the delete removed one row or none. None means that
    // the message must not be stored: it may have been published or discarded already. The count
    // has to be read before another write changes it.
    if (connection.changes() == 0) {
        // Deleting the chat took its held messages with it.
        if (!QLM_TRY(detail::has_session(connection, message.session_id)))
            return fail(NO_SUCH_SESSION, ErrorKind::NotFound);
        return fail("the message is no longer held", ErrorKind::NotFound);
    }
    // Held for as long as the model took to answer, the message may be older than a change of the
    // chat made meanwhile, which keeps its later time.
    auto rowid = QLM_TRY(
        store_row(held.m_store, connection, "UPDATE sessions SET updated_at=max(updated_at, ?1) WHERE id=?2",
            message, created_at, held.m_data_text));
    QLM_TRY(take_first_title(held.m_store, connection, message.session_id, first_title));
    QLM_TRY(transaction.commit());
    // The place goes along because this message may belong before some that the cache already has.
    locked.histories().add(message, detail::Place {.created_at = std::move(created_at), .rowid = rowid},
        held.m_data_text ? held.m_data_text->size() : 0);
    return message;
}

// Deletes the held row and leaves the chat untouched. A row that is already gone is not an error
// here, unlike in publish_message.
Result<> discard_message(HeldMessage held)
{
    auto const chat = lock_chat(held.m_store, held.m_message.session_id);
    detail::Locked locked(held.m_store);
    auto remove = QLM_TRY(locked.connection().cached("DELETE FROM held_messages WHERE id=?1"));
    QLM_TRY(remove->bind(1, held.m_message.id));
    return remove->run();
}

Result<StoreMessage> append_text(Store const& store, std::string_view session_id, Role role,
    std::string_view content, std::optional<std::string_view> model)
{
    return append_message(store, session_id, role, content, model, "text", std::nullopt);
}

Result<StoreMessage> append_user(Store const& store, std::string_view session_id, std::string_view content,
    std::optional<json::Value> data)
{
    return append_message(store, session_id, Role::user, content, std::nullopt, "text", std::move(data));
}

Result<StoreMessage> append_assistant(Store const& store, std::string_view session_id,
    std::string_view content, std::optional<std::string_view> model, std::optional<json::Value> data)
{
    return append_message(store, session_id, Role::assistant, content, model, "text", std::move(data));
}

// The data should name the last message the summary stands for under "covers": covered_up_to reads
// it from there, and live_history starts after it.
Result<StoreMessage> append_summary(Store const& store, std::string_view session_id, std::string_view content,
    std::optional<json::Value> data)
{
    return append_message(store, session_id, Role::system, content, std::nullopt, "summary", std::move(data));
}

Result<StoreMessage> append_tool_result(
    Store const& store, std::string_view session_id, std::string_view content, ToolEvent const& event)
{
    return append_message(
        store, session_id, Role::tool, content, std::nullopt, "tool", tool_event_to_value(event));
}

namespace {

using detail::Place;

// Looks for the id within the chat, so an id of another chat gives no place, just like an unknown
// one.
Result<std::optional<Place>> place_of(
    sqlite::Connection& connection, std::string_view session_id, std::string_view id)
{
    auto select
        = QLM_TRY(connection.cached("SELECT created_at, rowid FROM messages WHERE id=?1 AND session_id=?2"));
    QLM_TRY(select->bind(1, id));
    QLM_TRY(select->bind(2, session_id));
    if (!QLM_TRY(select->step()))
        return std::nullopt;
    return Place {.created_at = QLM_TRY(select->text(0)), .rowid = QLM_TRY(select->integer(1))};
}

// The messages after a place: ?2 and ?3 are its created_at and rowid.
constexpr char AFTER_PLACE[] = " AND (created_at > ?2 OR (created_at = ?2 AND rowid > ?3))";

// For statements that contain AFTER_PLACE. After the place (10:00, rowid 7) come (10:00, 8) and
// (10:01, 3), but not (10:00, 5) nor the place itself.
Result<> bind_place(sqlite::Statement& statement, Place const& place)
{
    QLM_TRY(statement.bind(2, place.created_at));
    return statement.bind(3, place.rowid);
}

// The chat's messages in order, or those after a place.
Result<std::vector<StoreMessage>> read_messages(
    sqlite::Connection& connection, std::string_view session_id, std::optional<Place> const& after)
{
    // rows::store_message reads the columns by this order, which newest_summary_of repeats; change
    // them together.
    std::string sql = "SELECT id, session_id, role, content, model, created_at, kind, data FROM messages "
                      "WHERE session_id=?1";
    if (after)
        sql += AFTER_PLACE;
    // The same order as AFTER_PLACE compares by. The rowid settles messages of equal time, which
    // would otherwise have no fixed order and could be skipped or repeated after a place.
    sql += " ORDER BY created_at ASC, rowid ASC";
    auto select = QLM_TRY(connection.cached(sql));
    QLM_TRY(select->bind(1, session_id));
    // Without AFTER_PLACE the statement has no ?2 and ?3, and binding them would fail.
    if (after)
        QLM_TRY(bind_place(*select, *after));
    return rows::read_all(*select, rows::store_message);
}

Result<std::optional<StoreMessage>> newest_summary_of(
    sqlite::Connection& connection, std::string_view session_id)
{
    // Walks the chat's index from its newest message: in a compacted chat the summary is near.
    auto select = QLM_TRY(connection.cached(
        "SELECT id, session_id, role, content, model, created_at, kind, data FROM messages "
        "WHERE session_id=?1 AND kind='summary' ORDER BY created_at DESC, rowid DESC LIMIT 1"));
    QLM_TRY(select->bind(1, session_id));
    if (!QLM_TRY(select->step()))
        return std::nullopt;
    return QLM_TRY(rows::store_message(*select));
}

Result<std::optional<Place>> newest_place(sqlite::Connection& connection, std::string_view session_id)
{
    auto select = QLM_TRY(connection.cached("SELECT created_at, rowid FROM messages WHERE session_id=?1 "
                                            "ORDER BY created_at DESC, rowid DESC LIMIT 1"));
    QLM_TRY(select->bind(1, session_id));
    if (!QLM_TRY(select->step()))
        return std::nullopt;
    return Place {.created_at = QLM_TRY(select->text(0)), .rowid = QLM_TRY(select->integer(1))};
}

} // namespace

// The id of the last message the summary covers, or an empty view when its data is missing or has
// no string under "covers". It is a view, so the summary has to outlive its use.
std::string_view covered_up_to(StoreMessage const& summary)
{
    if (summary.data) {
        if (auto const* found = summary.data->find("covers"); found && found->is_string())
            return *found->as_string();
    }
    return {};
}

Result<std::vector<StoreMessage>> list_messages(Store const& store, std::string_view session_id)
{
    detail::Locked locked(store);
    return read_messages(locked.connection(), session_id, std::nullopt);
}

Result<std::optional<StoreMessage>> newest_summary(Store const& store, std::string_view session_id)
{
    detail::Locked locked(store);
    return newest_summary_of(locked.connection(), session_id);
}

// When `after` is not a message of this chat there is no place to start from, and the whole chat
// is returned.
Result<std::vector<StoreMessage>> list_messages_after(
    Store const& store, std::string_view session_id, std::string_view after)
{
    detail::Locked locked(store);
    auto& connection = locked.connection();
    auto place = QLM_TRY(place_of(connection, session_id, after));
    return read_messages(connection, session_id, place);
}

namespace {

// The kept history, read again first when `version`, the connection's data_version, says another
// connection wrote.
Result<std::shared_ptr<LiveHistory const>> kept_history(
    detail::Locked& locked, std::string_view session_id, std::int64_t version)
{
    auto& connection = locked.connection();
    auto& histories = locked.histories();
    // Must come before the find, which could otherwise return a history from before the other
    // connection's write.
    histories.check_version(version);
    auto now = detail::HistoryCache::Clock::now();
    if (auto kept = histories.find(session_id, now))
        return kept;

    LiveHistory history;
    history.summary = QLM_TRY(newest_summary_of(connection, session_id));
    std::optional<Place> after;
    // In a chat of m1 to m60 whose summary covers m40, the read starts at m41. The summary is
    // itself a row of the chat, so it is among the messages too if it lies after m40. If the
    // covered message cannot be found, all messages are read.
    if (history.summary)
        after = QLM_TRY(place_of(connection, session_id, covered_up_to(*history.summary)));
    history.messages = QLM_TRY(read_messages(connection, session_id, after));
    // One entry per message at the same index, 0 for a message without data. It is the same
    // measure that append_message and publish_message hand to the cache.
    for (auto const& message : history.messages)
        history.data_bytes.push_back(message.data ? json::to_string(*message.data).size() : 0);
    // Asked for separately, as the messages were read without their rowids.
    auto newest = QLM_TRY(newest_place(connection, session_id));
    return histories.keep(session_id, std::move(history), std::move(newest), now);
}

} // namespace

Result<std::shared_ptr<LiveHistory const>> live_history(Store const& store, std::string_view session_id)
{
    detail::Locked locked(store);
    auto version = QLM_TRY(locked.connection().cached("PRAGMA data_version"));
    QLM_TRY(version->step());
    // The statement stays open to the end, so what follows reads the file as the version saw it.
    return kept_history(locked, session_id, QLM_TRY(version->integer(0)));
}

Result<MarkedHistory> marked_live_history(
    Store const& store, std::string_view session_id, std::span<std::string_view const> prefixes)
{
    // The version and the marks in one statement, so that a chat in use costs one read of the
    // file; like live_history's, the statement stays open while the history is read.
    std::string sql = "SELECT (SELECT data_version FROM pragma_data_version())";
    for (std::size_t i = 1; i <= prefixes.size(); ++i)
        sql += ", (SELECT v FROM kv WHERE k=?" + std::to_string(i) + ")";
    detail::Locked locked(store);
    auto select = QLM_TRY(locked.connection().cached(sql));
    std::vector<std::string> keys;
    // With the room reserved, adding a key does not move the earlier ones, which are already bound
    // to the statement.
    keys.reserve(prefixes.size());
    for (auto const prefix : prefixes) {
        // Prefixes "a:" and "b:" for chat s1 bind ?1 to "a:s1" and ?2 to "b:s1". Their marks come
        // back in columns 1 and 2, as column 0 is the version.
        keys.push_back(std::string(prefix) + std::string(session_id));
        QLM_TRY(select->bind(static_cast<int>(keys.size()), keys.back()));
    }
    QLM_TRY(select->step());
    auto const version = QLM_TRY(select->integer(0));
    MarkedHistory out;
    // One mark per prefix, in the order of the prefixes. A key that kv lacks makes its subquery
    // NULL and still takes its place in the list.
    for (std::size_t i = 1; i <= prefixes.size(); ++i)
        out.marks.push_back(QLM_TRY(select->optional_text(static_cast<int>(i))));
    out.live = QLM_TRY(kept_history(locked, session_id, version));
    return out;
}

// Adds up the bytes of content and compact data, with each message's data counted up to data_cap.
// With a cap of 100, a message of 5 bytes of content and 250 of data counts 105. The cast to BLOB
// makes length count bytes and not characters, and the outer COALESCE turns the NULL sum of no
// rows into 0.
Result<std::uint64_t> messages_size_after(Store const& store, std::string_view session_id,
    std::string_view after, std::string_view skipped_kind, std::uint64_t data_cap)
{
    detail::Locked locked(store);
    auto& connection = locked.connection();
    auto place = QLM_TRY(place_of(connection, session_id, after));
    // A row read back gives its data only when the text is JSON, so other data counts nothing.
    std::string sql
        = "SELECT COALESCE(SUM(length(CAST(content AS BLOB)) + COALESCE(min(compact_json_length(data), "
          "?4), 0)), 0) FROM messages WHERE session_id=?1 AND kind IS NOT ?5";
    // ?4 and ?5 keep their numbers whether or not this part with ?2 and ?3 is there.
    if (place)
        sql += AFTER_PLACE;
    auto select = QLM_TRY(connection.cached(sql));
    QLM_TRY(select->bind(1, session_id));
    if (place)
        QLM_TRY(bind_place(*select, *place));
    // SQLite's integers are signed: a cap above INT64_MAX would turn negative in the cast, so it
    // is lowered to that value first.
    QLM_TRY(select->bind(4, static_cast<std::int64_t>(std::min<std::uint64_t>(data_cap, INT64_MAX))));
    QLM_TRY(select->bind(5, skipped_kind));
    QLM_TRY(select->step());
    return static_cast<std::uint64_t>(QLM_TRY(select->integer(0)));
}

Work work_done(Store const& store)
{
    detail::Locked locked(store);
    auto work = locked.connection().work();
    return Work {.statements = work.statements, .rows = work.rows, .steps = work.steps};
}

Result<MessageStats> message_stats(Store const& store, std::string_view session_id)
{
    detail::Locked locked(store);
    auto& connection = locked.connection();
    auto count = QLM_TRY(connection.cached("SELECT COUNT(*) FROM messages WHERE session_id=?1"));
    QLM_TRY(count->bind(1, session_id));
    QLM_TRY(count->step());
    MessageStats stats {.count = QLM_TRY(count->integer(0)), .newest_id = {}};

    // The newest id is only a hint to the caller: when it cannot be read it stays empty.
    auto newest = [&]() -> Result<std::string> {
        // In a lambda of its own, so that an error caught by QLM_TRY ends only this lookup and not
        // message_stats. An empty chat gives an empty id.
        auto select = QLM_TRY(connection.cached(
            "SELECT id FROM messages WHERE session_id=?1 ORDER BY created_at DESC, rowid DESC LIMIT 1"));
        QLM_TRY(select->bind(1, session_id));
        if (!QLM_TRY(select->step()))
            return std::string();
        return select->text(0);
    }();
    if (newest)
        stats.newest_id = std::move(*newest);
    return stats;
}

} // namespace qlm::store
