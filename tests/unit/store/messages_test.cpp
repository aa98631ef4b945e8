/*
 * Covers how messages are appended, listed and counted, and how odd rows are read. The append
 * tests look at the result from several sides: the returned message, the listing and, through a
 * raw connection, the rows and the sync log. The listing tests write their rows with plain SQL,
 * because they need times and values that the append calls would not produce.
 */
#include "core/json/json.hpp"
#include "core/store/store.hpp"
#include "tests/unit/store/store_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qlm::store {
namespace {

using test_support::RawDb;

TEST_F(StoreTest, AppendMessageStoresLogsAndMovesTheChat)
{
    auto chat = new_chat();
    // The keys are given out of order on purpose of the check below, where the stored text has
    // "agent" before "name".
    json::Value data(json::Object {{"name", "Ada"}, {"agent", "ada"}});
    auto message = append_message(store, chat.id, Role::assistant, "Hello", "claude", "text", data);
    ASSERT_TRUE(message) << message.error().full_text();
    EXPECT_EQ(message->session_id, chat.id);
    EXPECT_EQ(message->data, data);

    RawDb raw(path);
    auto rows
        = raw.rows("SELECT id, role, content, model, kind, data, created_at, origin_node FROM messages");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0][0], message->id);
    EXPECT_EQ(*rows[0][1], "assistant");
    EXPECT_EQ(*rows[0][3], "claude");
    EXPECT_EQ(*rows[0][5], R"({"agent":"ada","name":"Ada"})");
    EXPECT_EQ(*rows[0][6], time_text(message->created_at));
    EXPECT_EQ(*rows[0][7], "node-a");
    // The chat's time of change is the very text of the message's created_at, so both come from
    // one reading of the clock.
    EXPECT_EQ(raw.text("SELECT updated_at FROM sessions"), *rows[0][6]);

    auto log = raw.rows("SELECT entity, entity_id, op, payload FROM sync_log ORDER BY seq");
    ASSERT_EQ(log.size(), 2u); // the chat, then the message; the chat's new updated_at is not logged
    EXPECT_EQ(*log[1][0], "message");
    EXPECT_EQ(*log[1][1], message->id);
    EXPECT_EQ(*log[1][2], "upsert");
    // The log carries the whole message, in the same form that message_to_value gives, so the two
    // must change together.
    EXPECT_EQ(*log[1][3], json::to_string(message_to_value(*message)));
}

TEST_F(StoreTest, ShorthandsFillRoleModelKindAndData)
{
    auto chat = new_chat();
    json::Value covers(json::Object {{"covers", 12}});
    ToolEvent event {"call_1", "read_file", json::Value(json::Object {{"path", "a"}}), "text", false};
    struct Case {
        char const* name;
        std::function<Result<StoreMessage>()> append;
        Role role;
        std::optional<std::string> model;
        std::string kind;
        std::optional<json::Value> data;
    };
    // The cases share one chat and run in turn, so each appended message has to be the last one
    // listed, even when two are stored in quick succession.
    Case const cases[] = {
        {"text", [&] { return append_text(store, chat.id, Role::system, "s", "m1"); }, Role::system, "m1",
            "text", std::nullopt},
        {"user", [&] { return append_user(store, chat.id, "u", covers); }, Role::user, std::nullopt, "text",
            covers},
        {"assistant", [&] { return append_assistant(store, chat.id, "a", "m2", std::nullopt); },
            Role::assistant, "m2", "text", std::nullopt},
        {"summary", [&] { return append_summary(store, chat.id, "sum", covers); }, Role::system, std::nullopt,
            "summary", covers},
        {"tool result", [&] { return append_tool_result(store, chat.id, "read_file: text", event); },
            Role::tool, std::nullopt, "tool", tool_event_to_value(event)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto appended = c.append();
        ASSERT_TRUE(appended) << appended.error().full_text();
        // Compares what the file gives back, not the returned message, so a field lost on the way
        // in or out is noticed.
        auto listed = list_messages(store, chat.id).value();
        ASSERT_FALSE(listed.empty());
        auto const& last = listed.back();
        EXPECT_EQ(last.id, appended->id);
        EXPECT_EQ(last.role, c.role);
        EXPECT_EQ(last.model, c.model);
        EXPECT_EQ(last.kind, c.kind);
        EXPECT_EQ(last.data, c.data);
        EXPECT_EQ(last.created_at, appended->created_at);
    }
    RawDb raw(path);
    // The keys are sorted here as well, which puts "input" and "is_error" between "id" and "name".
    EXPECT_EQ(raw.text("SELECT data FROM messages WHERE kind='tool'"),
        R"({"id":"call_1","input":{"path":"a"},"is_error":false,"name":"read_file","output":"text"})");
}

TEST_F(StoreTest, AppendingToAMissingChatWritesNothing)
{
    auto appended = append_text(store, "ghost", Role::user, "hi", std::nullopt);
    ASSERT_FALSE(appended);
    // The text is SQLite's own, passed on unchanged: the database refuses the row because no
    // session has that id.
    EXPECT_EQ(appended.error().message(), "FOREIGN KEY constraint failed");
    RawDb raw(path);
    EXPECT_EQ(raw.count("messages"), 0);
    // The message and its log entry stand or fall together; an entry left here would announce a
    // message that does not exist.
    EXPECT_EQ(raw.count("sync_log"), 0);
}

TEST_F(StoreTest, ListMessagesOrdersByTimeThenInsertion)
{
    auto chat = new_chat();
    RawDb raw(path);
    // Sets created_at by hand, which makes equal times possible, and leaves out kind, so the
    // column's default applies.
    auto insert = [&](char const* id, char const* created_at) {
        raw.exec(std::string(
                     "INSERT INTO messages(id, session_id, role, content, created_at, origin_node) VALUES ('")
            + id + "','" + chat.id + "','user','" + id + "','" + created_at + "','n')");
    };
    insert("late", "2025-01-01T00:00:02+00:00");
    insert("same-1", "2025-01-01T00:00:01+00:00");
    insert("early", "2025-01-01T00:00:00.500+00:00");
    insert("same-2", "2025-01-01T00:00:01+00:00");
    std::vector<std::string> ids;
    auto messages = list_messages(store, chat.id).value();
    for (auto const& message : messages)
        ids.push_back(message.id);
    // "early" at half a second comes first although it was inserted third. The two rows of the
    // same second keep their order of insertion, and "late" goes last although it was inserted
    // first.
    EXPECT_EQ(ids, (std::vector<std::string> {"early", "same-1", "same-2", "late"}));
    EXPECT_TRUE(list_messages(store, "ghost").value().empty());

    auto stats = message_stats(store, chat.id);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->count, 4);
    // Newest means latest by time: the last row inserted was "same-2".
    EXPECT_EQ(stats->newest_id, "late");
    auto none = message_stats(store, "ghost").value();
    // An unknown chat is no error here; it counts zero messages and has an empty newest id.
    EXPECT_EQ(none.count, 0);
    EXPECT_EQ(none.newest_id, "");
}

TEST(StoreMessageRowsTest, OddColumnsReadLeniently)
{
    // A file whose kind column may hold NULL, as files from elsewhere can.
    test_support::TempDir dir;
    auto path = dir.path() / "koltrane.db";
    {
        // The inner block closes this connection before the store opens the file, which then
        // already has a messages table.
        RawDb raw(path);
        raw.exec("CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT NULL, "
                 "content TEXT NOT NULL, model TEXT, kind TEXT, data TEXT, created_at TEXT NOT NULL, "
                 "origin_node TEXT NOT NULL);"
                 "INSERT INTO messages VALUES ('m1','s','robot','a',NULL,NULL,'{not "
                 "json','2025-01-01T00:00:00Z','n');"
                 "INSERT INTO messages VALUES ('m2','s','Assistant','b','x','text','[1]','not a time','n');");
    }
    auto store = open(path, "node-a");
    ASSERT_TRUE(store) << store.error().full_text();
    auto listed = list_messages(*store, "s");
    ASSERT_TRUE(listed) << listed.error().full_text();
    ASSERT_EQ(listed->size(), 2u);
    auto const& first = (*listed)[0];
    // m1 comes first because the times are compared as text, where "2025" sorts before "not a
    // time"; by the parsed times m2 would lead.
    EXPECT_EQ(first.id, "m1");
    // An unknown role falls back to user. The match minds case, so "Assistant" in the second row
    // ends up as user too.
    EXPECT_EQ(first.role, Role::user);
    EXPECT_EQ(first.kind, "text");
    // Data that does not parse is dropped and the rest of the row is kept, so one bad column does
    // not fail the whole listing.
    EXPECT_EQ(first.data, std::nullopt);
    auto const& second = (*listed)[1];
    EXPECT_EQ(second.role, Role::user);
    EXPECT_EQ(second.data, json::Value(json::Array {1}));
    // A time that cannot be read becomes the default time point, the clock's epoch.
    EXPECT_EQ(second.created_at, time::TimePoint {});
}

} // namespace
} // namespace qlm::store
