#include "core/store/store.hpp"

#include "core/base/text.hpp"
#include "core/store/access.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qlm::store {
namespace {

constexpr int PAGES_PER_STEP = 64;
constexpr auto PAUSE = std::chrono::milliseconds(5);
// A copy or check meets every page once: a cache of a few pages serves it as well as the default
// 2 MiB, which it would otherwise fill, on each connection, with pages no one reads again.
constexpr char SMALL_CACHE[] = "PRAGMA cache_size = -256";

void use_small_cache(sqlite::Connection& connection)
{
    // Only a cost when it fails: the copy goes on with the larger cache.
    (void)sqlite3_exec(connection.handle(), SMALL_CACHE, nullptr, nullptr, nullptr);
}

// The store's own connection with a small cache while a copy goes through it, given its size
// back after: the copy's pages would otherwise fill its cache and stay there once it ends.
class SmallCacheWhile {
public:
    explicit SmallCacheWhile(sqlite::Connection& connection)
        : m_connection(connection)
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(m_connection.handle(), "PRAGMA cache_size", -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            m_size = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        if (m_size)
            use_small_cache(m_connection);
    }
    SmallCacheWhile(SmallCacheWhile const&) = delete;
    SmallCacheWhile& operator=(SmallCacheWhile const&) = delete;
    ~SmallCacheWhile()
    {
        if (m_size) {
            auto const restore = fmt::format("PRAGMA cache_size = {}", *m_size);
            // A cache size that cannot be set back costs only memory; the copy is already made.
            (void)sqlite3_exec(m_connection.handle(), restore.c_str(), nullptr, nullptr, nullptr);
        }
    }

private:
    sqlite::Connection& m_connection;
    std::optional<std::int64_t> m_size;
};


// The tables that hold a chat, the rows of each that belong to the chats kept, in the order they
// go in (a message needs its chat). `restore_kept` holds the ids of those chats.
struct ChatRows {
    char const* table;
    char const* rows;
};
constexpr ChatRows CHAT_ROWS[] = {
    {"sessions", "id IN (SELECT id FROM temp.restore_kept)"},
    {"messages", "session_id IN (SELECT id FROM temp.restore_kept)"},
    {"held_messages", "session_id IN (SELECT id FROM temp.restore_kept)"},
    // Values kept per chat carry its id in their key ("chat.home.", "files.on." …).
    {"kv", "EXISTS (SELECT 1 FROM temp.restore_kept kept WHERE instr(k, kept.id) > 0) "
           "AND k NOT IN (SELECT k FROM incoming.kv)"},
};

// The columns of a table that the open and the incoming database both have, as a list for SQL.
Result<std::string> shared_columns(sqlite::Connection& connection, std::string_view table)
{
    auto select = QLM_TRY(connection.prepare("SELECT name FROM pragma_table_info(?1, 'main') WHERE name IN "
                                             "(SELECT name FROM pragma_table_info(?1, 'incoming'))"));
    QLM_TRY(select.bind(1, table));
    std::string columns;
    while (QLM_TRY(select.step())) {
        if (!columns.empty())
            columns += ", ";
        columns += "\"" + QLM_TRY(select.text(0)) + "\"";
    }
    if (columns.empty())
        return failf(ErrorKind::InvalidInput, "the restored database has no table {}", table);
    return columns;
}

// The incoming database attached to the store's connection for as long as this lives.
class Attached {
public:
    static Result<Attached> open(sqlite::Connection& connection, std::string const& file_name)
    {
        auto attach = QLM_TRY(connection.prepare("ATTACH DATABASE ?1 AS incoming"));
        QLM_TRY(attach.bind(1, file_name));
        QLM_TRY(attach.run());
        return Attached(connection);
    }
    Attached(Attached&& other) noexcept
        : m_connection(std::exchange(other.m_connection, nullptr))
    {
    }
    Attached& operator=(Attached&&) = delete;
    ~Attached()
    {
        if (!m_connection)
            return;
        // Left behind they cost only a little memory until the next restore, which makes them anew.
        (void)m_connection->execute("DROP TABLE IF EXISTS temp.restore_kept");
        (void)m_connection->execute("DETACH DATABASE incoming");
    }

private:
    explicit Attached(sqlite::Connection& connection)
        : m_connection(&connection)
    {
    }
    sqlite::Connection* m_connection;
};

// A restore puts back the chats the backup holds as they were then, and keeps every chat it does
// not hold: those of the open database are written into the incoming file, with their messages,
// their change rows and their values, before the file is copied in whole. The copy stays one
// step; a file merged once gains nothing from a second merge.
Result<> keep_chats_the_backup_lacks(sqlite::Connection& connection, std::string const& file_name)
{
    auto const attached = QLM_TRY(Attached::open(connection, file_name));
    auto transaction = QLM_TRY(sqlite::Transaction::begin(connection));
    QLM_TRY(connection.execute("DROP TABLE IF EXISTS temp.restore_kept;"
                               "CREATE TEMP TABLE restore_kept(id TEXT PRIMARY KEY);"
                               "INSERT INTO temp.restore_kept SELECT id FROM main.sessions "
                               "WHERE id NOT IN (SELECT id FROM incoming.sessions);"));
    for (auto const& [table, rows] : CHAT_ROWS) {
        auto const columns = QLM_TRY(shared_columns(connection, table));
        auto const copy = fmt::format(
            "INSERT INTO incoming.{0} ({1}) SELECT {1} FROM main.{0} WHERE {2}", table, columns, rows);
        QLM_TRY(connection.execute(copy.c_str()));
    }
    // Their changes stay in the log, after the backup's own, so the other devices still hear of them;
    // a chat the backup has a tombstone for was brought back since, and stays.
    QLM_TRY(connection.execute(
        "INSERT INTO incoming.sync_log (node_id, ts, entity, entity_id, op, payload) "
        "SELECT node_id, ts, entity, entity_id, op, payload FROM main.sync_log WHERE "
        "(entity = 'session' AND entity_id IN (SELECT id FROM temp.restore_kept)) OR (entity = 'message' AND "
        "entity_id IN (SELECT id FROM main.messages WHERE session_id IN (SELECT id FROM temp.restore_kept))) "
        "ORDER BY seq;"
        "DELETE FROM incoming.tombstones WHERE id IN (SELECT id FROM temp.restore_kept);"));
    return transaction.commit();
}

} // namespace

Result<> backup_to(
    Store const& store, std::filesystem::path const& target, std::chrono::milliseconds give_up_after)
{
    std::string const& file_name = target.native();
    if (file_name.find('\0') != std::string::npos || !text::is_valid_utf8(file_name))
        return fail("the backup path is not valid UTF-8 text", ErrorKind::InvalidInput);

    detail::Locked locked(store);
    auto copy = QLM_TRY(sqlite::Connection::open(file_name));
    use_small_cache(copy);
    SmallCacheWhile const source_cache(locked.connection());
    sqlite3_backup* backup = sqlite3_backup_init(copy.handle(), "main", locked.connection().handle(), "main");
    if (!backup)
        return fail(sqlite::error_of(copy.handle(), sqlite3_errcode(copy.handle())));

    // The store's lock keeps this connection's own writes out, but another connection (another
    // program on the file) can still write, and each of its writes starts the copy over; its locks
    // can hold a step up. An undisturbed copy always ends, however large the file; a disturbed one
    // gives up once the time is over.
    auto const started = std::chrono::steady_clock::now();
    bool disturbed = false;
    bool gave_up = false;
    int left_before = -1;
    int code = SQLITE_OK;
    for (;;) {
        code = sqlite3_backup_step(backup, PAGES_PER_STEP);
        if (code == SQLITE_DONE)
            break;
        int primary = code & 0xff;
        if (primary != SQLITE_OK && primary != SQLITE_BUSY && primary != SQLITE_LOCKED)
            break;
        // A step that copied its pages leaves fewer to copy; one started over leaves more.
        int left = sqlite3_backup_remaining(backup);
        if (primary != SQLITE_OK || (left_before >= 0 && left >= left_before))
            disturbed = true;
        left_before = left;
        if (disturbed && std::chrono::steady_clock::now() - started >= give_up_after) {
            gave_up = true;
            break;
        }
        std::this_thread::sleep_for(PAUSE);
    }
    // The step's failure is kept on the target connection once the backup is finished.
    int finished = sqlite3_backup_finish(backup);
    if (gave_up)
        return failf(ErrorKind::Timeout,
            "the backup copy did not finish within {:g} s: other connections kept writing to the database",
            std::chrono::duration<double>(give_up_after).count());
    if (code != SQLITE_DONE)
        return fail(sqlite::error_of(copy.handle(), code));
    if (finished != SQLITE_OK)
        return fail(sqlite::error_of(copy.handle(), finished));
    return {};
}

Result<> check_database_file(std::filesystem::path const& file)
{
    auto connection = QLM_TRY(sqlite::Connection::open_read_only(file.native()));
    use_small_cache(connection);
    auto statement = QLM_TRY(connection.prepare("PRAGMA integrity_check"));
    if (!QLM_TRY(statement.step()))
        return fail("the database could not be checked", ErrorKind::InvalidInput);
    auto const verdict = QLM_TRY(statement.text(0));
    if (verdict != "ok")
        return failf(ErrorKind::InvalidInput, "the database is damaged: {}", verdict);
    return {};
}

Result<> restore_from(Store const& store, std::filesystem::path const& source)
{
    std::string const& file_name = source.native();
    if (file_name.find('\0') != std::string::npos || !text::is_valid_utf8(file_name))
        return fail("the restore path is not valid UTF-8 text", ErrorKind::InvalidInput);
    // The file passed check_database_file before it came here: a second check would read every
    // page of it again.
    detail::Locked locked(store);
    auto& connection = locked.connection();
    QLM_TRY(keep_chats_the_backup_lacks(connection, file_name));
    auto from = QLM_TRY(sqlite::Connection::open_read_only(file_name));
    use_small_cache(from);
    SmallCacheWhile const target_cache(connection);
    sqlite3_backup* backup = sqlite3_backup_init(connection.handle(), "main", from.handle(), "main");
    if (!backup)
        return fail(sqlite::error_of(connection.handle(), sqlite3_errcode(connection.handle())));
    // One step copies everything: the lock keeps this connection's writers out meanwhile, and a
    // failed step leaves the open database as it was (the copy is one write transaction).
    int const code = sqlite3_backup_step(backup, -1);
    int const finished = sqlite3_backup_finish(backup);
    locked.histories().clear();
    if (code != SQLITE_DONE)
        return fail(sqlite::error_of(connection.handle(), code));
    if (finished != SQLITE_OK)
        return fail(sqlite::error_of(connection.handle(), finished));
    return detail::bring_up_to_date(connection);
}

} // namespace qlm::store
