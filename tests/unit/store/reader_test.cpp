#include "core/store/store.hpp"
#include "tests/unit/store/store_fixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

namespace qlm::store {
namespace {

using test_support::RawDb;
using test_support::TempDir;

// The bytes of the database and of its write-ahead log: a checkpoint changes the first, a WAL reset
// the second, and nothing else a connection does changes either without writing.
struct FileBytes {
    std::string db;
    std::string wal;

    static FileBytes of(std::filesystem::path const& path)
    {
        return {test_support::get(path), test_support::get(path.string() + "-wal")};
    }
    friend bool operator==(FileBytes const&, FileBytes const&) = default;
};

// The outcome of a write without its value.
template <typename T>
Result<> outcome(Result<T> const& result)
{
    if (!result)
        return fail(result.error());
    return {};
}

Store open_reader_or_abort(std::filesystem::path const& path)
{
    return QLM_MUST(open_reader(path));
}

TEST_F(StoreTest, ReaderSeesWhatTheWriterCommitted)
{
    auto chat = new_chat("ada", "Plans");
    ASSERT_TRUE(append_user(store, chat.id, "first", std::nullopt));
    Store reader = open_reader_or_abort(path);
    EXPECT_EQ(reader.node_id(), "reader");

    auto seen = get_session(reader, chat.id);
    ASSERT_TRUE(seen && *seen) << (seen ? "no chat" : seen.error().full_text());
    EXPECT_EQ((*seen)->title, "Plans");
    EXPECT_EQ(list_messages(reader, chat.id).value().size(), 1u);

    // Later commits of the writer show at the reader's next read.
    ASSERT_TRUE(append_user(store, chat.id, "second", std::nullopt));
    ASSERT_TRUE(set_session_title(store, chat.id, "Renamed"));
    auto messages = list_messages(reader, chat.id).value();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].content, "second");
    EXPECT_EQ(get_session(reader, chat.id).value()->title, "Renamed");
    EXPECT_EQ(changed_since(reader, "").value().messages.size(), 2u);
}

TEST_F(StoreTest, ReaderCannotWrite)
{
    auto chat = new_chat();
    Store reader = open_reader_or_abort(path);
    SessionRow peer_chat {"peer", "ada", std::nullopt, "T", "p", "m", "2025-01-01T00:00:00+00:00",
        "2025-01-01T00:00:00+00:00", "node-b"};
    struct Case {
        char const* name;
        std::function<Result<>()> write;
    };
    Case const cases[] = {
        {"kv_set", [&] { return kv_set(reader, "k", "v"); }},
        {"create_session",
            [&] {
                return outcome(create_session(reader, "ada", std::nullopt, "T", {"p", "m"}));
            }},
        {"append_user", [&] { return outcome(append_user(reader, chat.id, "hi", std::nullopt)); }},
        {"set_session_title", [&] { return set_session_title(reader, chat.id, "x"); }},
        {"delete_session", [&] { return delete_session(reader, chat.id); }},
        {"apply_sync_batch",
            [&] { return outcome(apply_sync_batch(reader, std::vector<SessionRow> {peer_chat}, {}, {})); }},
    };
    RawDb raw(path);
    auto before
        = raw.rows("SELECT * FROM sessions UNION ALL SELECT seq, payload, 0, 0, 0, 0, 0, 0, 0 FROM sync_log");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = c.write();
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), "attempt to write a readonly database");
        EXPECT_EQ(written.error().kind(), ErrorKind::Permission);
        // Nothing is left open on either side: the writer writes and the reader reads.
        ASSERT_TRUE(kv_set(store, "after", c.name));
        EXPECT_EQ(kv_get(reader, "after").value(), c.name);
    }
    EXPECT_EQ(
        raw.rows("SELECT * FROM sessions UNION ALL SELECT seq, payload, 0, 0, 0, 0, 0, 0, 0 FROM sync_log"),
        before);
    EXPECT_EQ(raw.count("kv"), 1);
}

TEST(StoreReaderTest, AFileThatDoesNotExistYetIsNotFound)
{
    TempDir dir;
    auto path = dir.path() / "koltrane.db";
    auto reader = open_reader(path);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(reader.error().message(), "there is no database at " + path.string() + " yet");
    EXPECT_TRUE(test_support::names_in(dir.path()).empty());
}

TEST(StoreReaderTest, LeavesTheSchemaAndTheJournalModeAlone)
{
    // A file as an older program left it: rollback journal, no project column, no other tables.
    TempDir dir;
    auto path = dir.path() / "koltrane.db";
    constexpr char const* OLD
        = "CREATE TABLE sessions (id TEXT PRIMARY KEY, agent TEXT NOT NULL, title TEXT NOT "
          "NULL, provider TEXT NOT NULL, model TEXT NOT NULL, created_at TEXT NOT NULL, "
          "updated_at TEXT NOT NULL, origin_node TEXT NOT NULL)";
    {
        RawDb raw(path);
        raw.exec(OLD);
    }
    {
        Store reader = open_reader_or_abort(path);
        EXPECT_FALSE(get_session(reader, "any")); // the project column is missing, and stays so
    }
    RawDb raw(path);
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "delete");
    EXPECT_EQ(raw.text("SELECT group_concat(sql, ';') FROM sqlite_master"), OLD);
}

// Reads of every kind, and a write that fails.
void read_everything(Store const& reader)
{
    auto chats = list_sessions(reader, std::nullopt);
    ASSERT_TRUE(chats) << chats.error().full_text();
    for (auto const& chat : *chats)
        ASSERT_TRUE(list_messages(reader, chat.id));
    ASSERT_TRUE(changed_since(reader, ""));
    ASSERT_TRUE(session_digests(reader));
    ASSERT_TRUE(sync_log_since(reader, 0, 5000));
    ASSERT_TRUE(kv_list_prefix(reader, ""));
    EXPECT_FALSE(kv_set(reader, "k", "v"));
}

TEST_F(StoreTest, ReaderNeverCheckpointsBesideTheWriter)
{
    auto chat = new_chat();
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(append_user(store, chat.id, "message " + std::to_string(i), std::nullopt));
    auto before = FileBytes::of(path);
    ASSERT_FALSE(before.wal.empty()); // frames not yet copied into the database
    {
        Store reader = open_reader_or_abort(path);
        read_everything(reader);
    }
    EXPECT_TRUE(FileBytes::of(path) == before);
}

TEST(StoreReaderTest, ReaderClosingLastLeavesTheLogAsItIs)
{
    TempDir dir;
    auto path = dir.path() / "koltrane.db";
    {
        Store writer = QLM_MUST(open(path, "node-a"));
        QLM_MUST(create_session(writer, "ada", std::nullopt, "Chat", ModelRef {"p", "m"}));
    }
    // A writer that went away without checkpointing, as a killed one does.
    {
        RawDb raw(path);
        ASSERT_EQ(sqlite3_db_config(raw.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
        raw.exec("INSERT INTO kv VALUES ('left', 'in the log')");
    }
    auto before = FileBytes::of(path);
    ASSERT_FALSE(before.wal.empty());
    {
        Store reader = open_reader_or_abort(path);
        EXPECT_EQ(kv_get(reader, "left").value(), "in the log");
        read_everything(reader);
    }
    EXPECT_TRUE(FileBytes::of(path) == before);

    // The check sees a checkpoint: a writing store that closes last makes one.
    {
        Store writer = QLM_MUST(open(path, "node-a"));
    }
    EXPECT_FALSE(test_support::get(path) == before.db);
}

TEST_F(StoreTest, TheWriterKeepsTheLogShortBesideAnIdleReader)
{
    auto chat = new_chat();
    ASSERT_TRUE(append_user(store, chat.id, "hi", std::nullopt));
    Store reader = open_reader_or_abort(path);
    // Reads that stop at their first row, and whole listings: none may keep a snapshot open.
    ASSERT_TRUE(get_session(reader, chat.id).value());
    ASSERT_TRUE(session_origin(reader, chat.id).value());
    ASSERT_TRUE(message_stats(reader, chat.id));
    ASSERT_TRUE(list_messages(reader, chat.id));

    // 16 MB through the log; the writer checkpoints about every 4 MB and then starts the log over,
    // which a snapshot held by the reader would prevent.
    std::string value(100 * 1024, 'v');
    for (int i = 0; i < 160; ++i)
        ASSERT_TRUE(kv_set(store, "big." + std::to_string(i), value));
    EXPECT_LT(std::filesystem::file_size(path.string() + "-wal"), 8u * 1024 * 1024);
    EXPECT_EQ(kv_list_prefix(reader, "big.").value().size(), 160u);
}

} // namespace
} // namespace qlm::store
