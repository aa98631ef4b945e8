/*
 * Copies a live store into another database file, merges such a copy back and checks what each
 * step leaves. The fixture supplies the store, its file path and a directory; RawDb reads the
 * database files by path with plain SQL, beside the store's own readers. What a restore should
 * bring back depends on which writes come before backup_to and which after.
 */
#include "core/store/store.hpp"
#include "tests/unit/store/store_fixture.hpp"

#include <gtest/gtest.h>

namespace qlm::store {
namespace {

using test_support::RawDb;

TEST_F(StoreTest, BackupCopiesTablesAndRows)
{
    auto chat = new_chat();
    for (int i = 0; i < 40; ++i) // enough pages for several steps of the copy
        ASSERT_TRUE(
            append_user(store, chat.id, std::string(8000, static_cast<char>('a' + i % 26)), std::nullopt));
    ASSERT_TRUE(kv_set(store, "k", "v"));
    // Gives the tombstones table a row, so that its comparison below is not one of two empty
    // results.
    ASSERT_TRUE(delete_session(store, new_chat().id));

    auto target = dir.path() / "scratch" / "backup-koltrane.db";
    std::filesystem::create_directories(target.parent_path());
    auto copied = backup_to(store, target);
    ASSERT_TRUE(copied) << copied.error().full_text();

    RawDb original(path);
    RawDb copy(target);
    for (char const* table : {"sessions", "messages", "sync_log", "kv", "tombstones"}) {
        SCOPED_TRACE(table);
        // SQL promises no row order by itself; sorting both sides by the first column makes the
        // two lists comparable.
        std::string all = std::string("SELECT * FROM ") + table + " ORDER BY 1";
        EXPECT_EQ(copy.rows(all), original.rows(all));
    }
    // Equal rows would not reveal a lost index, so its definition is compared too.
    EXPECT_EQ(copy.text("SELECT sql FROM sqlite_master WHERE name='idx_messages_session'"),
        original.text("SELECT sql FROM sqlite_master WHERE name='idx_messages_session'"));
    EXPECT_EQ(copy.count("messages"), 40);

    // The copy opens as a store of its own, and the original goes on working.
    auto reopened = open(target, "node-a");
    ASSERT_TRUE(reopened) << reopened.error().full_text();
    EXPECT_EQ(list_messages(*reopened, chat.id).value().size(), 40u);
    EXPECT_TRUE(append_user(store, chat.id, "after", std::nullopt));
}

TEST_F(StoreTest, BackupFailsWhereTheCopyCannotBeMade)
{
    auto missing = backup_to(store, dir.path() / "missing" / "copy.db");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "unable to open database file");

    // 8192 bytes of 'j' lack the header an SQLite file starts with, so the copy reports an error
    // for an existing target that is no database.
    test_support::put(dir.path() / "junk.db", std::string(8192, 'j'));
    auto junk = backup_to(store, dir.path() / "junk.db");
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().message(), "file is not a database");
    // The store is not held up by a failed copy.
    EXPECT_TRUE(kv_set(store, "k", "v"));
}

// A restore puts the backup's chats back as they were then and keeps every chat it does not hold,
// with what belongs to that chat; a second restore of the same file changes nothing more.
TEST_F(StoreTest, ARestoreKeepsTheChatsTheBackupDoesNotHold)
{
    auto const as_then = new_chat("ada", "As then");
    ASSERT_TRUE(append_user(store, as_then.id, "first", std::nullopt));
    auto const deleted_later = new_chat("ada", "Deleted later");
    auto const renamed_later = new_chat("ada", "Old title");
    ASSERT_TRUE(kv_set(store, "probe", "before"));
    auto const copy = dir.path() / "backup-koltrane.db";
    ASSERT_TRUE(backup_to(store, copy));

    ASSERT_TRUE(append_user(store, as_then.id, "written after the backup", std::nullopt));
    ASSERT_TRUE(delete_session(store, deleted_later.id));
    ASSERT_TRUE(set_session_title(store, renamed_later.id, "New title"));
    auto const made_later = new_chat("bo", "Made later");
    ASSERT_TRUE(append_user(store, made_later.id, "hello", std::nullopt));
    ASSERT_TRUE(append_user(store, made_later.id, "again", std::nullopt));
    ASSERT_TRUE(kv_set(store, "chat.home." + made_later.id, "desk"));
    ASSERT_TRUE(kv_set(store, "probe", "after"));
    // Finds the messages through the messages table, so a restore that lost them would shorten
    // this list as well. Since seq only sorts and is not selected, the order of the entries
    // counts, not their numbers.
    auto const later_log = "SELECT entity, op FROM sync_log WHERE entity_id = '" + made_later.id
        + "' OR entity_id IN (SELECT id FROM messages WHERE session_id = '" + made_later.id + "') ORDER BY seq";
    auto const logged_later = RawDb(path).rows(later_log);
    // One entry for the chat and one for each of its two messages.
    ASSERT_EQ(logged_later.size(), 3u);

    struct Case {
        std::string id;
        std::optional<std::string> title;
        std::size_t messages;
    };
    // The first three chats return to their state at the backup: as_then had two messages by now,
    // but only "first" was there when the copy was made. The last one is not in the copy and keeps
    // both of its messages.
    Case const cases[] = {
        {as_then.id, "As then", 1},
        {deleted_later.id, "Deleted later", 0},
        {renamed_later.id, "Old title", 0},
        {made_later.id, "Made later", 2},
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto restored = restore_from(store, copy);
        ASSERT_TRUE(restored) << restored.error().full_text();
        for (auto const& [id, title, messages] : cases) {
            SCOPED_TRACE(id);
            auto const chat = get_session(store, id).value();
            // A chat that is gone becomes nullopt, which fails the comparison instead of reading
            // through an empty optional.
            ASSERT_EQ(chat ? std::optional(chat->title) : std::nullopt, title);
            EXPECT_EQ(list_messages(store, id).value().size(), messages);
        }
        EXPECT_EQ(kv_get(store, "probe").value(), "before");
        EXPECT_EQ(kv_get(store, "chat.home." + made_later.id).value(), "desk");
        RawDb raw(path);
        EXPECT_EQ(raw.count("tombstones"), 0) << "the deleted chat is back, and so is the backup's log of it";
        EXPECT_EQ(raw.rows(later_log), logged_later) << "the other devices still hear of the kept chat";
        EXPECT_EQ(raw.count("sessions"), 4);
    }
    // The store goes on writing into the kept chat.
    EXPECT_TRUE(append_user(store, made_later.id, "after the restore", std::nullopt));
}

} // namespace
} // namespace qlm::store
