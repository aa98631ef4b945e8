#include "core/store/store.hpp"

#include "core/store/access.hpp"

#include <string>
#include <vector>

namespace qlm::store {
namespace {

// The statements of a batch, kept with the connection and run again for every element.
struct BatchStatements {
    sqlite::CachedStatement add_tombstone;
    sqlite::CachedStatement delete_session;
    sqlite::CachedStatement has_tombstone;
    sqlite::CachedStatement stored_updated_at;
    sqlite::CachedStatement upsert_session;
    sqlite::CachedStatement has_session;
    sqlite::CachedStatement add_message;

    static Result<BatchStatements> lease(sqlite::Connection& connection)
    {
        return BatchStatements {
            .add_tombstone
            = QLM_TRY(connection.cached("INSERT OR IGNORE INTO tombstones(id, ts) VALUES (?1, ?2)")),
            .delete_session = QLM_TRY(connection.cached("DELETE FROM sessions WHERE id=?1")),
            .has_tombstone = QLM_TRY(connection.cached("SELECT 1 FROM tombstones WHERE id=?1")),
            .stored_updated_at = QLM_TRY(connection.cached("SELECT updated_at FROM sessions WHERE id=?1")),
            .upsert_session = QLM_TRY(connection.cached(
                "INSERT INTO sessions(id, agent, project, title, provider, model, created_at, updated_at, "
                "origin_node) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9) ON CONFLICT(id) DO UPDATE SET "
                "agent=excluded.agent, project=excluded.project, title=excluded.title, "
                "provider=excluded.provider, "
                "model=excluded.model, updated_at=excluded.updated_at")),
            .has_session = QLM_TRY(connection.cached("SELECT 1 FROM sessions WHERE id=?1")),
            .add_message = QLM_TRY(connection.cached("INSERT OR IGNORE INTO messages(id, session_id, role, "
                                                     "content, model, kind, data, created_at, "
                                                     "origin_node) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)")),
        };
    }
};

Result<bool> finds_row(sqlite::Statement& statement, std::string_view id)
{
    statement.reset();
    QLM_TRY(statement.bind(1, id));
    return statement.step();
}

Result<std::uint64_t> apply_tombstone(
    BatchStatements& statements, sqlite::Connection& connection, TombstonePair const& tombstone)
{
    auto& add = *statements.add_tombstone;
    add.reset();
    QLM_TRY(add.bind(1, tombstone.first));
    QLM_TRY(add.bind(2, tombstone.second));
    QLM_TRY(add.run());
    auto& remove = *statements.delete_session;
    remove.reset();
    QLM_TRY(remove.bind(1, tombstone.first));
    QLM_TRY(remove.run());
    return static_cast<std::uint64_t>(connection.changes());
}

// Whether the incoming version is newer than the stored one: its updated_at is greater byte by
// byte. Every copy compares the texts so, in its manifests too, and so all settle on one version.
Result<bool> is_newer(BatchStatements& statements, std::string_view id, std::string_view updated_at)
{
    auto& select = *statements.stored_updated_at;
    if (!QLM_TRY(finds_row(select, id)))
        return true;
    std::string const stored = QLM_TRY(select.text(0));
    return std::string_view(stored) < updated_at;
}

Result<std::uint64_t> apply_session(BatchStatements& statements, SessionRow const& row)
{
    if (QLM_TRY(finds_row(*statements.has_tombstone, row.id)))
        return 0;
    if (!QLM_TRY(is_newer(statements, row.id, row.updated_at)))
        return 0;
    auto& upsert = *statements.upsert_session;
    upsert.reset();
    QLM_TRY(upsert.bind(1, row.id));
    QLM_TRY(upsert.bind(2, row.agent));
    QLM_TRY(upsert.bind_optional(3, row.project));
    QLM_TRY(upsert.bind(4, row.title));
    QLM_TRY(upsert.bind(5, row.provider));
    QLM_TRY(upsert.bind(6, row.model));
    QLM_TRY(upsert.bind(7, row.created_at));
    QLM_TRY(upsert.bind(8, row.updated_at));
    QLM_TRY(upsert.bind(9, row.origin_node));
    QLM_TRY(upsert.run());
    return 1;
}

// Whether the chat of the previous message lookup exists. Only messages are written once the
// messages begin, and no message insert adds or removes a chat, so one answer holds for every
// message of that chat, and the messages of a batch mostly come chat by chat.
struct LastChat {
    std::string id;
    bool exists = false;
    bool known = false;
};

Result<std::uint64_t> apply_message(
    BatchStatements& statements, sqlite::Connection& connection, LastChat& last, MessageRow const& row)
{
    if (!last.known || last.id != row.session_id) {
        last.exists = QLM_TRY(finds_row(*statements.has_session, row.session_id));
        last.id = row.session_id;
        last.known = true;
    }
    if (!last.exists)
        return 0;
    // The rows outlive the lease, which clears the bindings: no text is copied.
    auto& insert = *statements.add_message;
    insert.reset();
    QLM_TRY(insert.bind_view(1, row.id));
    QLM_TRY(insert.bind_view(2, row.session_id));
    QLM_TRY(insert.bind_view(3, row.role));
    QLM_TRY(insert.bind_view(4, row.content));
    QLM_TRY(insert.bind_optional_view(5, row.model));
    QLM_TRY(insert.bind_view(6, row.kind));
    QLM_TRY(insert.bind_optional_view(7, row.data));
    QLM_TRY(insert.bind_view(8, row.created_at));
    QLM_TRY(insert.bind_view(9, row.origin_node));
    QLM_TRY(insert.run());
    return static_cast<std::uint64_t>(connection.changes());
}

} // namespace

Result<ApplyCounts> apply_sync_batch(Store const& store, std::span<SessionRow const> sessions,
    std::span<MessageRow const> messages, std::span<TombstonePair const> tombstones)
{
    // A peer's change of a chat is one more writer of it.
    std::vector<std::string> chats;
    for (auto const& tombstone : tombstones)
        chats.push_back(tombstone.first);
    for (auto const& row : sessions)
        chats.push_back(row.id);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i == 0 || messages[i].session_id != messages[i - 1].session_id)
            chats.push_back(messages[i].session_id);
    }
    detail::ChatHold const held(store, std::move(chats));
    detail::Locked locked(store);
    auto& connection = locked.connection();
    // The chats whose messages the batch may change are read again on their next use.
    for (auto const& tombstone : tombstones)
        locked.histories().drop(tombstone.first);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i == 0 || messages[i].session_id != messages[i - 1].session_id)
            locked.histories().drop(messages[i].session_id);
    }
    auto transaction = QLM_TRY(sqlite::Transaction::begin(connection));
    ApplyCounts counts;
    {
        auto statements = QLM_TRY(BatchStatements::lease(connection));
        for (auto const& tombstone : tombstones)
            counts.sessions += QLM_TRY(apply_tombstone(statements, connection, tombstone));
        for (auto const& row : sessions)
            counts.sessions += QLM_TRY(apply_session(statements, row));
        LastChat last;
        for (auto const& row : messages)
            counts.messages += QLM_TRY(apply_message(statements, connection, last, row));
    }
    QLM_TRY(transaction.commit());
    return counts;
}

} // namespace qlm::store
