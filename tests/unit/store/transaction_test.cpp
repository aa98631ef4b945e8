/*
 * Checks that a store write happens whole or not at all, and that the text of a failing statement
 * reaches the caller. A raw connection to the same database file sets a trigger that raises an
 * error on a chosen table, the store runs its operation into it, and the raw connection compares
 * the tables with a snapshot taken beforehand.
 */
#include "core/store/store.hpp"
#include "tests/unit/store/store_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qlm::store {
namespace {

using test_support::RawDb;

// A write that fails in a later statement leaves nothing of its earlier ones: each case makes one
// statement of an operation fail with a trigger and checks that the database is as before.
TEST_F(StoreTest, AWriteThatFailsPartWayLeavesNothing)
{
    auto chat = new_chat("ada", "Kept");
    ASSERT_TRUE(append_user(store, chat.id, "first", std::nullopt));

    struct Case {
        char const* name;
        char const* trigger;
        std::function<bool()> write;
    };
    // The cases share one chat, which works only because their writes are undone: if a delete went
    // through, the cases after it would have no chat left to act on.
    Case const cases[] = {
        {"create_session, change-log row", "BEFORE INSERT ON sync_log",
            [&] {
                return create_session(store, "ada", std::nullopt, "New", ModelRef {"p", "m"}).has_value();
            }},
        {"append_message, chat's updated_at", "BEFORE UPDATE ON sessions",
            [&] { return append_user(store, chat.id, "second", std::nullopt).has_value(); }},
        {"append_message, change-log row", "BEFORE INSERT ON sync_log",
            [&] { return append_user(store, chat.id, "second", std::nullopt).has_value(); }},
        {"delete_session, tombstone", "BEFORE INSERT ON tombstones",
            [&] { return delete_session(store, chat.id).has_value(); }},
        {"delete_session, change-log row", "BEFORE INSERT ON sync_log",
            [&] { return delete_session(store, chat.id).has_value(); }},
        {"move_session, change-log row", "BEFORE INSERT ON sync_log",
            [&] { return move_session(store, chat.id, "bob", "web").has_value(); }},
        {"set_session_title, change-log row", "BEFORE INSERT ON sync_log",
            [&] { return set_session_title(store, chat.id, "Renamed").has_value(); }},
        {"set_session_model, change-log row", "BEFORE INSERT ON sync_log",
            [&] {
                return set_session_model(store, chat.id, ModelRef {"q", "n"}).has_value();
            }},
    };
    RawDb raw(path);
    auto snapshot = [&] {
        std::vector<std::vector<std::optional<std::string>>> all;
        // The snapshot is taken once before the loop, so it can cover only tables that the kv_set
        // at the end of a case leaves alone. The table name added after the rows marks where one
        // table ends in the flat list.
        for (char const* table : {"sessions", "messages", "sync_log", "tombstones"}) {
            auto rows = raw.rows(std::string("SELECT * FROM ") + table + " ORDER BY 1");
            all.insert(all.end(), rows.begin(), rows.end());
            all.push_back({table});
        }
        return all;
    };
    auto before = snapshot();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // RAISE(ABORT) undoes the failing statement alone and leaves an open transaction with its
        // earlier changes in place, so the store has to roll those back itself.
        raw.exec(
            std::string("CREATE TRIGGER boom ") + c.trigger + " BEGIN SELECT RAISE(ABORT, 'boom'); END;");
        EXPECT_FALSE(c.write());
        EXPECT_EQ(snapshot(), before);
        // Dropped before the next write, and because the next case creates a trigger of the same
        // name.
        raw.exec("DROP TRIGGER boom");
        // Nothing is left half-open: the next write works.
        ASSERT_TRUE(kv_set(store, "after", c.name));
    }
    EXPECT_EQ(get_session(store, chat.id).value()->title, "Kept");
    EXPECT_EQ(list_messages(store, chat.id).value().size(), 1u);
}

TEST_F(StoreTest, TheFailingStatementsTextComesBack)
{
    auto chat = new_chat();
    RawDb raw(path);
    // Set only after new_chat, since creating a chat also inserts into sync_log and would fail.
    raw.exec("CREATE TRIGGER boom BEFORE INSERT ON sync_log BEGIN SELECT RAISE(ABORT, 'log is full'); END;");
    auto renamed = set_session_title(store, chat.id, "x");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().message(), "log is full");
    // A single link means that no further error is wrapped around SQLite's own.
    EXPECT_EQ(renamed.error().chain().size(), 1u);
}

} // namespace
} // namespace qlm::store
