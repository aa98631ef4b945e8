#include "core/store/store.hpp"

#include "core/base/text.hpp"
#include "core/json/json.hpp"
#include "core/store/access.hpp"
#include "core/store/sqlite.hpp"

namespace qlm::store {
namespace {

// The schema as the file keeps it; every statement only creates what is missing.
constexpr char const* SCHEMA = R"(
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  agent TEXT NOT NULL,
  project TEXT,
  title TEXT NOT NULL,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  origin_node TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  model TEXT,
  kind TEXT NOT NULL DEFAULT 'text',
  data TEXT,
  created_at TEXT NOT NULL,
  origin_node TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id, created_at);
-- Messages on their way, on disk before their send is decided and read by nothing else: a send
-- whose reply never opens takes its message back from here, one whose reply opens moves it into
-- messages.
CREATE TABLE IF NOT EXISTS held_messages (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  model TEXT,
  kind TEXT NOT NULL,
  data TEXT,
  created_at TEXT NOT NULL,
  origin_node TEXT NOT NULL
);
-- Append-only change log: the unit of node-to-node sync.
CREATE TABLE IF NOT EXISTS sync_log (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  node_id TEXT NOT NULL,
  ts TEXT NOT NULL,
  entity TEXT NOT NULL,      -- 'session' | 'message' | 'agent_memory' | 'team_memory'
  entity_id TEXT NOT NULL,
  op TEXT NOT NULL,          -- 'upsert' | 'delete' | 'append'
  payload TEXT NOT NULL      -- JSON
);
CREATE TABLE IF NOT EXISTS kv (
  k TEXT PRIMARY KEY,
  v TEXT NOT NULL
);
-- Deleted sessions, so a peer that still has one removes it instead of resurrecting it.
CREATE TABLE IF NOT EXISTS tombstones (
  id TEXT PRIMARY KEY,
  ts TEXT NOT NULL
);
)";

constexpr char const* READER_NODE_ID = "reader";

struct Migration {
    char const* table;
    char const* column;
    char const* statement;
};

// Columns that older files lack, each looked for on its own: a file may have gained one without the
// other.
constexpr Migration MIGRATIONS[] = {
    {"sessions", "project", "ALTER TABLE sessions ADD COLUMN project TEXT;"},
    {"messages", "kind", "ALTER TABLE messages ADD COLUMN kind TEXT NOT NULL DEFAULT 'text';"},
    {"messages", "data", "ALTER TABLE messages ADD COLUMN data TEXT;"},
};

// The schema and migrations above as one number, kept in the file's user_version once they are
// applied: a file that carries it needs none of their statements (the start's costliest part of
// opening). Any edit of them gives another number, so no one has to remember to change it.
constexpr std::int32_t schema_stamp()
{
    std::uint32_t hash = 2166136261U;
    auto mix = [&hash](char const* text) {
        for (; *text != '\0'; ++text)
            hash = (hash ^ static_cast<unsigned char>(*text)) * 16777619U;
        hash = (hash ^ 0xffU) * 16777619U;
    };
    mix(SCHEMA);
    for (auto const& migration : MIGRATIONS) {
        mix(migration.table);
        mix(migration.column);
        mix(migration.statement);
    }
    // Positive and never 0, the value of a file no node has stamped.
    return static_cast<std::int32_t>((hash & 0x7fffffffU) | 1U);
}

constexpr std::int32_t SCHEMA_STAMP = schema_stamp();

Result<std::int64_t> user_version(sqlite::Connection& connection)
{
    auto statement = QLM_TRY(connection.prepare("PRAGMA user_version"));
    if (!QLM_TRY(statement.step()))
        return 0;
    return statement.integer(0);
}

Result<std::string> file_name_of(std::filesystem::path const& path)
{
    std::string const& name = path.native();
    if (name.find('\0') != std::string::npos)
        return fail("the database path holds a NUL character", ErrorKind::InvalidInput);
    if (!text::is_valid_utf8(name))
        return fail("the database path is not valid UTF-8", ErrorKind::InvalidInput);
    return name;
}

// The bytes of a JSON text as the compact writer writes it; none for a text that is not JSON.
std::optional<std::int64_t> compact_json_length(std::string_view text)
{
    auto value = json::parse(text);
    if (!value)
        return std::nullopt;
    return static_cast<std::int64_t>(json::to_string(*value).size());
}

Result<> define_functions(sqlite::Connection& connection)
{
    return connection.define_function("compact_json_length", compact_json_length);
}

} // namespace

namespace detail {

// Schema and migrations in one write transaction, so that two programs opening one file at once
// cannot both add the same column.
Result<> bring_up_to_date(sqlite::Connection& connection)
{
    if (QLM_TRY(user_version(connection)) == SCHEMA_STAMP)
        return {};
    auto transaction = QLM_TRY(sqlite::Transaction::begin(connection));
    QLM_TRY(connection.execute(SCHEMA));
    for (auto const& migration : MIGRATIONS) {
        if (!QLM_TRY(has_column(connection, migration.table, migration.column)))
            QLM_TRY(connection.execute(migration.statement));
    }
    QLM_TRY(connection.execute(fmt::format("PRAGMA user_version = {}", SCHEMA_STAMP).c_str()));
    return transaction.commit();
}

} // namespace detail

Result<bool> has_column(sqlite::Connection& connection, std::string_view table, std::string_view column)
{
    auto statement = QLM_TRY(connection.prepare("SELECT name FROM pragma_table_info(?1)"));
    QLM_TRY(statement.bind(1, table));
    while (QLM_TRY(statement.step())) {
        auto name = statement.text(0);
        if (name && *name == column)
            return true;
    }
    return false;
}

Result<Store> open(std::filesystem::path const& path, std::string_view node_id)
{
    std::string file_name = QLM_TRY(file_name_of(path));
    auto connection = QLM_TRY(sqlite::Connection::open(file_name));
    QLM_TRY(connection.execute("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"));
    QLM_TRY(detail::bring_up_to_date(connection));
    // A message still held was never sent: the program that held it ended before its reply opened,
    // or before it could say so. The WHERE keeps SQLite from clearing the table's pages, which
    // writes them to the log even when there is nothing to delete.
    QLM_TRY(connection.execute("DELETE FROM held_messages WHERE id IS NOT NULL;"));
    QLM_TRY(define_functions(connection));
    auto locks = detail::chat_locks_of(file_name);
    if constexpr (detail::CHECK_CHAT_LOCKS)
        QLM_TRY(detail::guard_chat_tables(connection, locks));
    return Store(
        std::string(node_id), std::make_shared<Store::Shared>(std::move(connection), std::move(locks)));
}

Result<Store> open_reader(std::filesystem::path const& path)
{
    std::string file_name = QLM_TRY(file_name_of(path));
    auto connection = sqlite::Connection::open_read_only(file_name);
    if (!connection) {
        std::error_code code;
        if (!std::filesystem::exists(path, code) && !code)
            return failf(ErrorKind::NotFound, "there is no database at {} yet", file_name);
        return fail(std::move(connection).error());
    }
    QLM_TRY(define_functions(*connection));
    // Its writes fail whatever they hold; the locks are the file's all the same.
    return Store(READER_NODE_ID,
        std::make_shared<Store::Shared>(std::move(*connection), detail::chat_locks_of(file_name)));
}

} // namespace qlm::store
