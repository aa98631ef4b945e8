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
    ASSERT_TRUE(delete_session(store, new_chat().id));

    auto target = dir.path() / "scratch" / "backup-koltrane.db";
    std::filesystem::create_directories(target.parent_path());
    auto copied = backup_to(store, target);
    ASSERT_TRUE(copied) << copied.error().full_text();

    RawDb original(path);
    RawDb copy(target);
    for (char const* table : {"sessions", "messages", "sync_log", "kv", "tombstones"}) {
        SCOPED_TRACE(table);
        std::string all = std::string("SELECT * FROM ") + table + " ORDER BY 1";
        EXPECT_EQ(copy.rows(all), original.rows(all));
    }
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

    test_support::put(dir.path() / "junk.db", std::string(8192, 'j'));
    auto junk = backup_to(store, dir.path() / "junk.db");
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().message(), "file is not a database");
    // The store is not held up by a failed copy.
    EXPECT_TRUE(kv_set(store, "k", "v"));
}

} // namespace
} // namespace qlm::store
