/*
 * Creates, reads, lists, changes and deletes chats in the sessions table. A public write takes
 * lock_chat for the id, then detail::Locked, then opens a transaction in which it changes the row
 * and calls log_change before it commits. Any error returned before the commit leaves the rollback
 * to the Transaction's destructor, so row and log entry stand or fall together. Reads take only
 * detail::Locked, and a single-chat read reports a missing chat as an empty optional, not as an
 * error.
 */
#include "core/store/store.hpp"

#include "core/base/ids.hpp"
#include "core/records/session.hpp"
#include "core/store/access.hpp"
#include "core/store/rows.hpp"

#include <fmt/format.h>

#include <unordered_map>

namespace qlm::store {
namespace {

// Keeps the "project" key in the payload even when the chat has no project.
json::Value optional_text_value(std::optional<std::string_view> text)
{
    return text ? json::Value(*text) : json::Value();
}

} // namespace

Result<StoreSession> create_session(Store const& store, std::string_view agent,
    std::optional<std::string_view> project, std::string_view title, ModelRef const& model)
{
    detail::WaitingWrite waiting(store);
    // Read once, before either lock is asked for, and used for both times, so a new chat starts
    // with created_at equal to updated_at.
    auto now = waiting.time();
    std::string now_text = time_text(now);
    StoreSession session {
        .id = ids::new_uuid_v4(),
        .agent = std::string(agent),
        .project = project ? std::optional<std::string>(*project) : std::nullopt,
        .title = std::string(title),
        .model = model,
        .created_at = now,
        .updated_at = now,
    };

    // The chat's lock comes before the store's, as in the other writes here. Taking them the other
    // way round in one place could leave two calls waiting for each other.
    auto const held = lock_chat(store, session.id);
    detail::Locked locked(store);
    auto& connection = locked.connection();
    auto transaction = QLM_TRY(sqlite::Transaction::begin(connection));
    auto insert = QLM_TRY(
        connection.cached("INSERT INTO sessions(id, agent, project, title, provider, model, "
                          "created_at, updated_at, origin_node) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)"));
    QLM_TRY(insert->bind(1, session.id));
    QLM_TRY(insert->bind(2, agent));
    QLM_TRY(insert->bind_optional(3, project));
    QLM_TRY(insert->bind(4, title));
    QLM_TRY(insert->bind(5, model.provider));
    QLM_TRY(insert->bind(6, model.model));
    QLM_TRY(insert->bind(7, now_text));
    QLM_TRY(insert->bind(8, now_text));
    // The creating node becomes the chat's origin. None of the updates below touch this column,
    // and session_origin reads it back.
    QLM_TRY(insert->bind(9, store.node_id()));
    QLM_TRY(insert->run());
    // A new chat logs the whole session; the later changes log only the id and the fields they
    // set.
    QLM_TRY(log_change(store, connection, "session", session.id, "upsert", session_to_value(session)));
    QLM_TRY(transaction.commit());
    return session;
}

Result<std::optional<StoreSession>> get_session(Store const& store, std::string_view id)
{
    detail::Locked locked(store);
    auto select = QLM_TRY(locked.connection().cached("SELECT id, agent, project, title, provider, model, "
                                                     "created_at, updated_at FROM sessions WHERE id=?1"));
    QLM_TRY(select->bind(1, id));
    if (!QLM_TRY(select->step()))
        return std::optional<StoreSession>();
    // The texts are copied out before `select` is destroyed and reset. It is declared after
    // `locked`, so the statement is given back while the lock is still held.
    return QLM_TRY(rows::store_session(*select));
}

Result<std::vector<StoreSession>> list_sessions(Store const& store, std::optional<std::string_view> agent)
{
    detail::Locked locked(store);
    // Without an agent ?1 is NULL and every chat passes. An empty agent is not the same: it
    // matches only chats whose agent is the empty text.
    auto select = QLM_TRY(locked.connection().cached(
        "SELECT id, agent, project, title, provider, model, created_at, updated_at FROM sessions "
        "WHERE (?1 IS NULL OR agent = ?1) ORDER BY updated_at DESC"));
    QLM_TRY(select->bind_optional(1, agent));
    return rows::read_all(*select, rows::store_session);
}

// Calls `visit` once per chat, latest updated_at first, with marks[i] belonging to prefixes[i].
// The visitor runs under the store's lock and inside the read transaction, and must copy what it
// wants to keep, since `row` is overwritten for the next chat. An error midway does not undo the
// visits already made.
Result<> each_marked_session(Store const& store, std::optional<std::string_view> agent,
    std::span<std::string_view const> prefixes,
    std::function<void(SessionRow const& row, std::span<std::optional<std::string> const> marks)> const&
        visit)
{
    // Every mark of every prefix in one statement, each prefix a range of the key's index; the
    // marks are few beside the chats, so this costs far less than a lookup per chat and prefix.
    std::string marks_sql = "SELECT k, v FROM kv WHERE 0";
    // Values for the numbered parameters, in order: bounds.size() right after an append is the
    // number of the one just added. Two prefixes p and q that both have an end give "(k >= ?1 AND
    // k < ?2) OR (k >= ?3 AND k < ?4)" with bounds p, end of p, q, end of q.
    std::vector<std::string> bounds;
    for (auto const prefix : prefixes) {
        bounds.emplace_back(prefix);
        if (auto end = detail::prefix_end(prefix)) {
            marks_sql += fmt::format(" OR (k >= ?{} AND k < ?{})", bounds.size(), bounds.size() + 1);
            bounds.push_back(std::move(*end));
        } else {
            // With no upper end the range can bring in other keys as well; the starts_with test
            // below passes over them.
            marks_sql += fmt::format(" OR k >= ?{}", bounds.size());
        }
    }

    detail::Locked locked(store);
    auto& connection = locked.connection();
    // The chats and their marks as one state of the file.
    auto snapshot = QLM_TRY(sqlite::Transaction::begin_read(connection));
    // For each chat id that has a mark, its marks in the order of the prefixes: one look-up per
    // chat, most of which find nothing.
    using Marks = std::vector<std::optional<std::string>>;
    std::unordered_map<std::string, Marks> marks;
    if (!prefixes.empty()) {
        // The text depends on how many prefixes there are and which have an end, not on what they
        // say, so calls of the same shape share one kept statement.
        auto select = QLM_TRY(connection.cached(marks_sql));
        for (std::size_t i = 0; i < bounds.size(); ++i)
            QLM_TRY(select->bind(static_cast<int>(i + 1), bounds[i]));
        while (QLM_TRY(select->step())) {
            auto key = QLM_TRY(select->text_view(0));
            auto value = QLM_TRY(select->text_view(1));
            // No break after a match, as one key can belong to several prefixes. With "a:" and
            // "a:b:", the key "a:b:7" is mark 0 of chat "b:7" and mark 1 of chat "7".
            for (std::size_t i = 0; i < prefixes.size(); ++i) {
                if (!key.starts_with(prefixes[i]))
                    continue;
                // The first mark of a chat makes a list with one empty slot per prefix; later ones
                // find that list and fill their own slot. Marks whose chat does not exist stay in
                // the map and are never visited.
                auto& of_chat
                    = marks.try_emplace(std::string(key.substr(prefixes[i].size())), prefixes.size())
                          .first->second;
                of_chat[i] = std::string(value);
            }
        }
    }
    auto select = QLM_TRY(connection.cached("SELECT id, agent, project, title, provider, model, created_at, "
                                            "updated_at, origin_node FROM sessions "
                                            "WHERE (?1 IS NULL OR agent = ?1) ORDER BY updated_at DESC"));
    QLM_TRY(select->bind_optional(1, agent));
    // One row read into again and again: its texts keep their memory from chat to chat.
    SessionRow row;
    // Shared by all chats without marks, so the visitor gets prefixes.size() entries either way.
    Marks const unmarked(prefixes.size());
    while (QLM_TRY(select->step())) {
        QLM_TRY(rows::read_session_row(*select, row));
        auto found = marks.empty() ? marks.end() : marks.find(row.id);
        visit(row, found != marks.end() ? found->second : unmarked);
    }
    QLM_TRY(snapshot.commit());
    return {};
}

Result<std::vector<MarkedSession>> list_marked_sessions(
    Store const& store, std::optional<std::string_view> agent, std::span<std::string_view const> prefixes)
{
    std::vector<MarkedSession> chats;
    QLM_TRY(each_marked_session(store, agent, prefixes,
        [&](SessionRow const& row, std::span<std::optional<std::string> const> marks) {
            // Both are copied, because the row and the marks belong to each_marked_session and do
            // not outlast it.
            chats.push_back({.row = row, .marks = {marks.begin(), marks.end()}});
        }));
    return chats;
}

Result<> move_session(
    Store const& store, std::string_view id, std::string_view agent, std::optional<std::string_view> project)
{
    auto const held = lock_chat(store, id);
    detail::Locked locked(store);
    auto& connection = locked.connection();
    auto transaction = QLM_TRY(sqlite::Transaction::begin(connection));
    auto update
        = QLM_TRY(connection.cached("UPDATE sessions SET agent=?1, project=?2, updated_at=?3 WHERE id=?4"));
    QLM_TRY(update->bind(1, agent));
    QLM_TRY(update->bind_optional(2, project));
    QLM_TRY(update->bind(3, time_text(time::now())));
    QLM_TRY(update->bind(4, id));
    QLM_TRY(update->run());
    // Must be read before log_change, whose own writes could change the count. A matched row
    // counts even if its values stay the same, so moving a chat to where it already is does not
    // end in NotFound.
    if (connection.changes() == 0)
        return fail(NO_SUCH_SESSION, ErrorKind::NotFound);
    json::Object payload {{"agent", agent}, {"id", id}, {"project", optional_text_value(project)}};
    QLM_TRY(log_change(store, connection, "session", id, "upsert", std::move(payload)));
    return transaction.commit();
}

namespace detail {

// Takes the connection rather than the store, so a caller already holding the lock can ask within
// its own transaction.
Result<bool> has_session(sqlite::Connection& connection, std::string_view id)
{
    auto select = QLM_TRY(connection.cached("SELECT 1 FROM sessions WHERE id=?1"));
    QLM_TRY(select->bind(1, id));
    return select->step();
}

// Takes no lock and opens no transaction: the caller does both, and commits. With `only_from` the
// title changes only if it still equals that text, tested and set in one statement. From "New" to
// "Plan" with only_from "New" returns true; had the title become "Mine" meanwhile, it returns
// false and logs nothing.
Result<bool> retitle(Store const& store, sqlite::Connection& connection, std::string_view id,
    std::string_view title, std::optional<std::string_view> only_from)
{
    auto update = QLM_TRY(connection.cached(
        "UPDATE sessions SET title=?1, updated_at=?2 WHERE id=?3 AND (?4 IS NULL OR title=?4)"));
    QLM_TRY(update->bind(1, title));
    QLM_TRY(update->bind(2, time_text(time::now())));
    QLM_TRY(update->bind(3, id));
    QLM_TRY(update->bind_optional(4, only_from));
    QLM_TRY(update->run());
    if (connection.changes() == 0) {
        // Here a missing chat and a title that differs look the same, and both give false. Only an
        // unconditional rename reports NotFound.
        if (only_from)
            return false;
        return fail(NO_SUCH_SESSION, ErrorKind::NotFound);
    }
    json::Object payload {{"id", id}, {"title", title}};
    QLM_TRY(log_change(store, connection, "session", id, "upsert", std::move(payload)));
    return true;
}

} // namespace detail

Result<> set_session_title(Store const& store, std::string_view id, std::string_view title)
{
    auto const held = lock_chat(store, id);
    detail::Locked locked(store);
    auto& connection = locked.connection();
    auto transaction = QLM_TRY(sqlite::Transaction::begin(connection));
    // The returned bool can be ignored: without `only_from` it is never false, and a missing chat
    // arrives as an error.
    QLM_TRY(detail::retitle(store, connection, id, title, std::nullopt));
    return transaction.commit();
}

Result<> set_session_model(Store const& store, std::string_view id, ModelRef const& model)
{
    auto const held = lock_chat(store, id);
    detail::Locked locked(store);
    auto& connection = locked.connection();
    auto transaction = QLM_TRY(sqlite::Transaction::begin(connection));
    // Provider and model are set in one statement, so a chat never pairs one's provider with
    // another's model.
    auto update
        = QLM_TRY(connection.cached("UPDATE sessions SET provider=?1, model=?2, updated_at=?3 WHERE id=?4"));
    QLM_TRY(update->bind(1, model.provider));
    QLM_TRY(update->bind(2, model.model));
    QLM_TRY(update->bind(3, time_text(time::now())));
    QLM_TRY(update->bind(4, id));
    QLM_TRY(update->run());
    if (connection.changes() == 0)
        return fail(NO_SUCH_SESSION, ErrorKind::NotFound);
    json::Object payload {{"id", id}, {"model", model_ref_to_value(model)}};
    QLM_TRY(log_change(store, connection, "session", id, "upsert", std::move(payload)));
    return transaction.commit();
}

Result<> delete_session(Store const& store, std::string_view id)
{
    auto const held = lock_chat(store, id);
    detail::Locked locked(store);
    auto& connection = locked.connection();
    // Done before the transaction opens, and a rollback does not bring the entry back.
    locked.histories().drop(id);
    auto transaction = QLM_TRY(sqlite::Transaction::begin(connection));
    // The number of deleted rows is not checked: deleting an unknown id succeeds, and still leaves
    // a tombstone and a log entry.
    auto remove = QLM_TRY(connection.cached("DELETE FROM sessions WHERE id=?1"));
    QLM_TRY(remove->bind(1, id));
    QLM_TRY(remove->run());
    // OR REPLACE lets a repeated delete renew the time instead of failing on an id already there.
    auto tombstone = QLM_TRY(connection.cached("INSERT OR REPLACE INTO tombstones(id, ts) VALUES (?1, ?2)"));
    QLM_TRY(tombstone->bind(1, id));
    QLM_TRY(tombstone->bind(2, time_text(time::now())));
    QLM_TRY(tombstone->run());
    json::Object payload {{"id", id}};
    QLM_TRY(log_change(store, connection, "session", id, "delete", std::move(payload)));
    return transaction.commit();
}

Result<std::optional<std::string>> session_origin(Store const& store, std::string_view id)
{
    detail::Locked locked(store);
    auto select = QLM_TRY(locked.connection().cached("SELECT origin_node FROM sessions WHERE id=?1"));
    QLM_TRY(select->bind(1, id));
    if (!QLM_TRY(select->step()))
        return std::optional<std::string>();
    // A NULL origin is an error here, since text() accepts only text; the empty optional means
    // that there is no such chat.
    return QLM_TRY(select->text(0));
}

} // namespace qlm::store
