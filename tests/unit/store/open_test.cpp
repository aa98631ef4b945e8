/*
 * Opens stores on fresh, shared, missing, malformed and older database files, and checks what open
 * leaves on disk or which error it returns. The StoreTest cases start from the store and path of
 * the fixture, while the plain TEST cases make their own temporary folder, because there the file
 * must not exist yet or must have chosen contents. Files are inspected through RawDb, a separate
 * connection, so those checks do not rest on the store's own reads. Where RawDb changes a file
 * before an open, it sits in its own block so that it is closed first.
 */
#include "core/store/access.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
#include "tests/unit/store/store_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qlm::store {
namespace {

using test_support::RawDb;
using test_support::TempDir;

// Ordering by name makes two dumps comparable as plain strings. The sql column is NULL for indexes
// SQLite makes itself, such as the one behind a TEXT PRIMARY KEY, so that column needs a fallback
// while type and name do not.
std::string schema_of(RawDb& raw)
{
    std::string out;
    for (auto const& row : raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"))
        out += *row[0] + " " + *row[1] + ": " + row[2].value_or("") + "\n";
    return out;
}

TEST_F(StoreTest, FreshFileHasTheWholeSchemaInWalMode)
{
    RawDb raw(path);
    // WAL mode is recorded in the database file, so this separate connection reports what the
    // store's open set.
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
    // The filter drops SQLite's own entries, such as sqlite_sequence, which exists because
    // sync_log uses AUTOINCREMENT.
    auto names = raw.rows("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
    std::vector<std::string> listed;
    for (auto const& row : names)
        listed.push_back(*row[0]);
    EXPECT_EQ(listed,
        (std::vector<std::string> {"held_messages", "idx_messages_session", "kv", "messages", "sessions",
            "sync_log", "tombstones"}));
    // SQLite keeps the inner text of a CREATE statement as written, spacing and comments included,
    // so even a reworded comment in the sync_log statement fails this comparison.
    EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name='sync_log'"),
        "CREATE TABLE sync_log (\n  seq INTEGER PRIMARY KEY AUTOINCREMENT,\n  node_id TEXT NOT NULL,\n"
        "  ts TEXT NOT NULL,\n  entity TEXT NOT NULL,      -- 'session' | 'message' | 'agent_memory' | "
        "'team_memory'\n  entity_id TEXT NOT NULL,\n  op TEXT NOT NULL,          -- 'upsert' | 'delete' | "
        "'append'\n  payload TEXT NOT NULL      -- JSON\n)");
    EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name='idx_messages_session'"),
        "CREATE INDEX idx_messages_session ON messages(session_id, created_at)");
}

TEST_F(StoreTest, ForeignKeysAreEnforcedOnTheStoresConnection)
{
    // Enforcement of foreign keys is a setting of each connection, not of the file, so the insert
    // has to go through the store; a try through RawDb would show nothing about it.
    auto appended = append_user(store, "no-such-chat", "hi", std::nullopt);
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().message(), "FOREIGN KEY constraint failed");
    EXPECT_EQ(appended.error().kind(), ErrorKind::InvalidInput);
}

TEST_F(StoreTest, OpeningAgainChangesNothingAndTwoStoresShareTheFile)
{
    std::string before;
    {
        RawDb raw(path);
        before = schema_of(raw);
    }
    auto second = open(path, "reader");
    ASSERT_TRUE(second) << second.error().full_text();
    {
        RawDb raw(path);
        EXPECT_EQ(schema_of(raw), before);
    }
    // Both directions are tried: the second store reads a chat the first one wrote, then the first
    // reads a message the second one wrote.
    auto chat = new_chat();
    auto seen = get_session(*second, chat.id);
    ASSERT_TRUE(seen && *seen);
    EXPECT_EQ((*seen)->title, "Chat");
    ASSERT_TRUE(append_user(*second, chat.id, "from the reader", std::nullopt));
    EXPECT_EQ(list_messages(store, chat.id)->size(), 1u);
    EXPECT_EQ(second->node_id(), "reader");
}

TEST(StoreOpenTest, FailsWithoutCreatingAnythingInAMissingFolder)
{
    TempDir dir;
    // SQLite can create a database file but not the folder around it, so the error has to come
    // back and the folder must still be absent afterwards.
    auto opened = open(dir.path() / "missing" / "koltrane.db", "n");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(StoreOpenTest, RefusesPathsThatAreNotText)
{
    TempDir dir;
    struct Case {
        char const* name;
        std::string file;
    };
    // The length 6 matters in the first name: built from the literal alone, the string would end
    // at the NUL and become "a". In the second, byte E9 starts a three-byte UTF-8 sequence, but a
    // dot follows it.
    Case const cases[] = {
        {"NUL inside", std::string("a\0b.db", 6)},
        {"not UTF-8", "caf\xE9.db"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = open(dir.path() / c.file, "n");
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind(), ErrorKind::InvalidInput);
    }
    // A path cut at the NUL would show up here as a file named "a".
    EXPECT_TRUE(test_support::names_in(dir.path()).empty());
}

TEST(StoreOpenTest, RefusesAFileThatIsNoDatabase)
{
    TempDir dir;
    // The file must not be empty, since SQLite takes a zero-length file for a new database.
    test_support::put(dir.path() / "koltrane.db", std::string(4096, 'x'));
    auto opened = open(dir.path() / "koltrane.db", "n");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "file is not a database");
}

// A file another build of the schema stamped (or none did) is brought up to date; one stamped by
// this build runs none of the schema's statements again.
TEST_F(StoreTest, OnlyAFileOfAnotherSchemaRunsTheSchema)
{
    // Taken before the test does anything else with the store, this stands for the cost of an open
    // that runs the schema.
    auto const first = work_done(store);
    auto const log = std::filesystem::file_size(path.string() + "-wal");
    // The store opened here is not kept. The fixture's store is still open, so this close is not
    // the last one on the file and neither checkpoints nor removes the log, whose size is compared
    // below.
    auto const again = work_done(QLM_MUST(open(path, "node-a")));
    EXPECT_LT(again.statements, first.statements);
    EXPECT_EQ(again.statements, 4U + (detail::CHECK_CHAT_LOCKS ? 9U : 0U))
        << "the two pragmas of every open, the stamp's read, the held messages' drop and, where the "
           "build checks them, the nine guards of the chats' rows";
    EXPECT_EQ(std::filesystem::file_size(path.string() + "-wal"), log)
        << "an open with nothing held writes nothing";
    {
        RawDb raw(path);
        // The dropped index is the trace to look for: it comes back only if the schema's
        // statements run. The stamp has to change as well, because a file with this build's stamp
        // skips them.
        raw.exec("DROP INDEX idx_messages_session; PRAGMA user_version = 7;");
    }
    auto const other = work_done(QLM_MUST(open(path, "node-a")));
    // The count equals that of the first open although just one index was missing, so the
    // statements run as a whole and not by what is absent.
    EXPECT_EQ(other.statements, first.statements);
    RawDb raw(path);
    EXPECT_EQ(raw.text("SELECT count(*) FROM sqlite_master WHERE name = 'idx_messages_session'"), "1");
    // Only the replacement of 7 is checked, so the test holds for whatever stamp the build uses,
    // as long as that is not 7 itself.
    EXPECT_NE(raw.text("PRAGMA user_version"), "7");
}

// Older files: the tables as they were before the columns were added, each with one row.
TEST(StoreMigrationTest, AddsEachMissingColumn)
{
    // Both session rows are inserted by position: 8 values here, 9 in SESSIONS, where the NULL in
    // third place is the project. A column added to either table text needs a value in the same
    // place.
    constexpr char const* OLD_SESSIONS
        = "CREATE TABLE sessions (id TEXT PRIMARY KEY, agent TEXT NOT NULL, "
          "title TEXT NOT NULL, provider TEXT NOT NULL, model TEXT NOT NULL, "
          "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, origin_node TEXT NOT NULL);"
          "INSERT INTO sessions VALUES ('s1','ada','T','p','m','2025-01-01T00:00:00+00:00',"
          "'2025-01-01T00:00:00+00:00','old');";
    constexpr char const* SESSIONS
        = "CREATE TABLE sessions (id TEXT PRIMARY KEY, agent TEXT NOT NULL, project TEXT, "
          "title TEXT NOT NULL, provider TEXT NOT NULL, model TEXT NOT NULL, "
          "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, origin_node TEXT NOT NULL);"
          "INSERT INTO sessions VALUES ('s1','ada',NULL,'T','p','m','2025-01-01T00:00:00+00:00',"
          "'2025-01-01T00:00:00+00:00','old');";
    // Naming the columns lets one insert fit all four shapes of the messages table below. It
    // leaves out kind and data, so these come from the table's default or from the migration.
    constexpr char const* MESSAGE_ROW
        = "INSERT INTO messages(id, session_id, role, content, created_at, origin_node) "
          "VALUES ('m1','s1','user','hi','2025-01-01T00:00:01+00:00','old');";
    struct Case {
        char const* name;
        std::string setup;
    };
    Case const cases[] = {
        {"sessions without project",
            std::string(OLD_SESSIONS)
                + "CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT NULL, "
                  "content TEXT NOT NULL, model TEXT, kind TEXT NOT NULL DEFAULT 'text', data TEXT, "
                  "created_at TEXT NOT NULL, origin_node TEXT NOT NULL);"
                + MESSAGE_ROW},
        {"messages without kind and data",
            std::string(SESSIONS)
                + "CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT NULL, "
                  "content TEXT NOT NULL, model TEXT, created_at TEXT NOT NULL, origin_node TEXT NOT NULL);"
                + MESSAGE_ROW},
        {"messages with kind but no data",
            std::string(SESSIONS)
                + "CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT NULL, "
                  "content TEXT NOT NULL, model TEXT, kind TEXT NOT NULL DEFAULT 'text', created_at TEXT NOT "
                  "NULL, "
                  "origin_node TEXT NOT NULL);"
                + MESSAGE_ROW},
        {"messages with data but no kind",
            std::string(SESSIONS)
                + "CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT NULL, "
                  "content TEXT NOT NULL, model TEXT, data TEXT, created_at TEXT NOT NULL, origin_node TEXT "
                  "NOT NULL);"
                + MESSAGE_ROW},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto path = dir.path() / "koltrane.db";
        {
            RawDb raw(path);
            raw.exec(c.setup);
        }
        auto opened = open(path, "node-a");
        ASSERT_TRUE(opened) << opened.error().full_text();
        auto chat = get_session(*opened, "s1");
        ASSERT_TRUE(chat && *chat) << (chat ? "no chat" : chat.error().full_text());
        EXPECT_EQ((*chat)->project, std::nullopt);
        auto messages = list_messages(*opened, "s1");
        ASSERT_TRUE(messages) << messages.error().full_text();
        ASSERT_EQ(messages->size(), 1u);
        // Where kind was missing, the old row has no value of its own, so the added column must
        // also give existing rows "text".
        EXPECT_EQ((*messages)[0].kind, "text");
        EXPECT_EQ((*messages)[0].data, std::nullopt);
        // Every column the store names now exists: the sync side reads them all.
        auto exported = export_messages(*opened, std::vector<std::string> {"s1"});
        ASSERT_TRUE(exported) << exported.error().full_text();
        EXPECT_EQ(exported->size(), 1u);
        // Writing is tried on the added columns too: the message carries data, and the move sets a
        // project.
        ASSERT_TRUE(append_user(*opened, "s1", "new", json::Value(json::Object {{"a", 1}})));
        ASSERT_TRUE(move_session(*opened, "s1", "bob", "web"));
        EXPECT_EQ(get_session(*opened, "s1").value()->project, "web");
    }
}

TEST_F(StoreTest, HasColumnComparesNamesExactly)
{
    auto connection = QLM_MUST(sqlite::Connection::open(path.string()));
    struct Case {
        char const* table;
        char const* column;
        bool has;
    };
    // SQLite itself ignores case in column names, so "Project" shows that the comparison is
    // has_column's own. "dat" rules out a match on a prefix, and a table that does not exist
    // answers false instead of failing.
    Case const cases[] = {
        {"sessions", "project", true},
        {"sessions", "Project", false},
        {"messages", "kind", true},
        {"messages", "data", true},
        {"messages", "dat", false},
        {"no_such_table", "id", false},
        {"sessions); DROP TABLE kv; --", "id", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.table) + "." + c.column);
        auto has = has_column(connection, c.table, c.column);
        ASSERT_TRUE(has) << has.error().full_text();
        EXPECT_EQ(*has, c.has);
    }
    RawDb raw(path);
    // Counting kv shows that the DROP TABLE inside the last case's table name was taken as part of
    // a name and not run.
    EXPECT_EQ(raw.count("kv"), 0);
}

} // namespace
} // namespace qlm::store
