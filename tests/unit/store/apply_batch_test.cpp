/*
 * Applies synced batches of chats, messages and tombstones to a store and checks what is kept,
 * replaced or removed. Tombstones beat any version of a chat, a chat is replaced when its
 * updated_at text is greater, and messages are added only to chats that exist. The whole batch
 * succeeds or leaves no trace. SetUp writes the starting rows through a raw connection to the same
 * database file, and the tests use such connections again to read columns directly.
 */
#include "core/store/store.hpp"
#include "tests/unit/store/store_fixture.hpp"

#include <gtest/gtest.h>

namespace qlm::store {
namespace {

using test_support::RawDb;

// The values stand in the column order of the sessions table. The node is "node-b" while stored
// rows have "node-a", which shows whose value survived an update.
SessionRow chat_row(std::string id, std::string updated_at, std::string title = "Title")
{
    return SessionRow {std::move(id), "ada", std::nullopt, std::move(title), "p", "m",
        "2025-01-01T00:00:00+00:00", std::move(updated_at), "node-b"};
}

// Like chat_row, in the order of the messages table; the session_id decides whether the message
// finds a chat to join.
MessageRow message_row(std::string id, std::string session_id, std::string content = "hi")
{
    return MessageRow {std::move(id), std::move(session_id), "user", std::move(content), std::nullopt, "text",
        std::nullopt, "2025-01-01T00:00:01+00:00", "node-b"};
}

class ApplyBatchTest : public StoreTest {
protected:
    // A chat "here" stored at 2025-01-02 with one message "here-1"; a tombstone for "dead".
    void SetUp() override
    {
        RawDb raw(path);
        raw.exec(
            "INSERT INTO sessions VALUES ('here','ada',NULL,'Stored','p','m','2025-01-01T00:00:00+00:00',"
            "'2025-01-02T00:00:00.500+00:00','node-a');"
            "INSERT INTO messages VALUES ('here-1','here','user','stored',NULL,'text',NULL,"
            "'2025-01-01T00:00:01+00:00','node-a');"
            "INSERT INTO tombstones VALUES ('dead','2025-01-01T00:00:00+00:00');");
    }

    // For batches that should succeed: a failure is recorded and zero counts are returned. A test
    // that expects a failure calls apply_sync_batch itself.
    ApplyCounts apply(std::vector<SessionRow> const& sessions, std::vector<MessageRow> const& messages,
        std::vector<TombstonePair> const& tombstones)
    {
        auto counts = apply_sync_batch(store, sessions, messages, tombstones);
        EXPECT_TRUE(counts) << counts.error().full_text();
        return counts.value_or(ApplyCounts {});
    }

    // A chat that is absent reads as "(none)", so one text comparison covers both deletion and
    // content.
    std::string title_of(std::string const& id)
    {
        auto chat = get_session(store, id).value();
        return chat ? chat->title : "(none)";
    }
};

TEST_F(ApplyBatchTest, NewerVersionsWinByTheirText)
{
    struct Case {
        char const* name;
        std::string updated_at;
        std::uint64_t written;
        std::string title;
    };
    // The stored updated_at is 2025-01-02T00:00:00.500+00:00. Every copy compares the texts byte by
    // byte, in its manifests as here, so all of them settle on the same version.
    Case const cases[] = {
        {"equal", "2025-01-02T00:00:00.500+00:00", 0, "Stored"},
        {"smaller", "2025-01-02T00:00:00.499+00:00", 0, "Stored"},
        {"its beginning", "2025-01-02T00:00:00.500", 0, "Stored"},
        {"longer by a nanosecond", "2025-01-02T00:00:00.500000001+00:00", 1, "Incoming"},
        // The same instant, yet "Z" is greater than "0".
        {"the same time given with Z", "2025-01-02T00:00:00.5Z", 1, "Incoming"},
        // A later instant whose text is smaller.
        {"later with another offset", "2025-01-01T23:00:00.900-02:00", 0, "Stored"},
    };
    // In the nanosecond case the texts part after ".500", where "0" is greater than "+", so the
    // incoming one wins. The text that is only the beginning of the stored one counts as smaller.
    // The case with another offset loses at the day, "01" against "02", although it is the later
    // instant.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RawDb raw(path);
        // Puts the stored version back, since a case that won has overwritten it.
        raw.exec(
            "UPDATE sessions SET title='Stored', updated_at='2025-01-02T00:00:00.500+00:00' WHERE id='here'");
        auto counts = apply({chat_row("here", c.updated_at, "Incoming")}, {}, {});
        EXPECT_EQ(counts.sessions, c.written);
        EXPECT_EQ(title_of("here"), c.title);
        if (c.written) {
            EXPECT_EQ(raw.text("SELECT updated_at FROM sessions WHERE id='here'"), c.updated_at);
            // created_at and origin_node stay those stored before.
            EXPECT_EQ(raw.text("SELECT origin_node FROM sessions WHERE id='here'"), "node-a");
        }
    }
}

TEST_F(ApplyBatchTest, TimesAreStoredAsReceived)
{
    // The times mix nine-digit fractions, "Z" and an offset of two hours. They must not be
    // rewritten to one form: versions are compared as text, so a changed spelling could change
    // which one wins.
    auto chat = chat_row("new", "2025-03-01T09:00:40.000011920Z");
    chat.created_at = "2025-03-01T09:00:40+00:00";
    auto first = message_row("new-1", "new");
    first.created_at = "2025-03-01T09:00:40.000011920Z";
    auto second = message_row("new-2", "new");
    second.created_at = "2025-03-01T11:00:41.5+02:00";
    // The chat and its messages come in one batch, so the chat has to be in place before its
    // messages are added.
    apply({chat}, {first, second}, {{"gone", "2025-03-01T09:00:42.000000001Z"}});
    RawDb raw(path);
    EXPECT_EQ(raw.text("SELECT created_at || ' ' || updated_at FROM sessions WHERE id='new'"),
        "2025-03-01T09:00:40+00:00 2025-03-01T09:00:40.000011920Z");
    EXPECT_EQ(raw.text("SELECT created_at FROM messages WHERE id='new-1'"), "2025-03-01T09:00:40.000011920Z");
    EXPECT_EQ(raw.text("SELECT created_at FROM messages WHERE id='new-2'"), "2025-03-01T11:00:41.5+02:00");
    EXPECT_EQ(raw.text("SELECT ts FROM tombstones WHERE id='gone'"), "2025-03-01T09:00:42.000000001Z");
}

TEST_F(ApplyBatchTest, TombstonesWinOverEveryVersion)
{
    // The incoming chats are dated 2099, far later than the tombstones, to show that a deletion
    // wins whatever the times say. "dead" is also barred by the tombstone from SetUp.
    auto counts
        = apply({chat_row("here", "2099-01-01T00:00:00+00:00"), chat_row("dead", "2099-01-01T00:00:00Z")},
            {message_row("new-1", "here"), message_row("new-2", "dead")},
            {{"here", "2025-02-01T00:00:00Z"}, {"dead", "2025-03-01T00:00:00+00:00"},
                {"never", "2025-02-01T00:00:00Z"}});
    EXPECT_EQ(counts.sessions, 1u); // only "here" existed and was removed
    EXPECT_EQ(counts.messages, 0u);
    EXPECT_EQ(title_of("here"), "(none)");
    EXPECT_EQ(title_of("dead"), "(none)");
    RawDb raw(path);
    // The stored message "here-1" went with its chat, and neither new message got in.
    EXPECT_EQ(raw.count("messages"), 0);
    auto tombstones = raw.rows("SELECT id, ts FROM tombstones ORDER BY id");
    ASSERT_EQ(tombstones.size(), 3u);
    EXPECT_EQ(*tombstones[0][1], "2025-01-01T00:00:00+00:00"); // dead: the earlier time stays
    EXPECT_EQ(*tombstones[1][1], "2025-02-01T00:00:00Z"); // here: as it came
    // The tombstone is kept although no such chat was ever stored; the next batch is turned away
    // because of it.
    EXPECT_EQ(*tombstones[2][0], "never");

    // A later batch that still carries a deleted chat cannot bring it back.
    EXPECT_EQ(
        apply({chat_row("never", "2099-01-01T00:00:00+00:00")}, {message_row("n-1", "never")}, {}).sessions,
        0u);
    EXPECT_EQ(title_of("never"), "(none)");
}

TEST_F(ApplyBatchTest, MessagesAreOnlyAddedToChatsThatExist)
{
    // The chat row is older than the stored one and is ignored, yet its new message "here-2" is
    // still added. "here-1" already exists and keeps its content, and "lost" is dropped without an
    // error because its chat is unknown.
    auto counts = apply({chat_row("here", "2000-01-01T00:00:00+00:00")},
        {message_row("here-1", "here", "changed"), message_row("here-2", "here"),
            message_row("lost", "nowhere")},
        {});
    EXPECT_EQ(counts.sessions, 0u);
    EXPECT_EQ(counts.messages, 1u);
    auto messages = list_messages(store, "here").value();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].content, "stored");
    EXPECT_EQ(messages[1].id, "here-2");
    RawDb raw(path);
    // Applying a batch must add nothing to sync_log.
    EXPECT_EQ(raw.count("sync_log"), 0);
}

TEST_F(ApplyBatchTest, RestoredChatComesBackWhole)
{
    std::vector<MessageRow> messages;
    for (int i = 0; i < 5; ++i) {
        auto row = message_row("r-" + std::to_string(i), "restored");
        // The seconds are built from one digit, which works for fewer than ten messages, and give
        // each message its own time.
        row.created_at = "2025-01-01T00:00:0" + std::to_string(i) + "Z";
        messages.push_back(row);
    }
    SessionRow chat = chat_row("restored", time_text(time::now()));
    auto counts = apply({chat}, messages, {});
    EXPECT_EQ(counts.sessions, 1u);
    EXPECT_EQ(counts.messages, 5u);
    auto exported = export_messages(store, std::vector<std::string> {"restored"}).value();
    ASSERT_EQ(exported.size(), 5u);
    EXPECT_EQ(exported[0].created_at, "2025-01-01T00:00:00Z");
    // An empty batch is allowed and changes nothing.
    EXPECT_EQ(apply({}, {}, {}).sessions, 0u);
    // The same batch again changes nothing.
    auto again = apply({chat}, messages, {});
    // An equal updated_at is not newer, and the message ids are already there, so receiving a
    // batch twice does no harm.
    EXPECT_EQ(again.sessions, 0u);
    EXPECT_EQ(again.messages, 0u);
}

TEST_F(ApplyBatchTest, AFailureLeavesNothingOfTheBatch)
{
    RawDb raw(path);
    // A trigger belongs to the database, so it also fires for the store's own connection. It
    // refuses only "bad", which stands behind a good chat in the batch.
    raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON sessions WHEN NEW.id='bad' "
             "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
    auto counts = apply_sync_batch(store,
        std::vector<SessionRow> {
            chat_row("first", "2025-01-05T00:00:00Z"), chat_row("bad", "2025-01-05T00:00:00Z")},
        std::vector<MessageRow> {message_row("m", "first")},
        std::vector<TombstonePair> {{"here", "2025-01-05T00:00:00Z"}});
    ASSERT_FALSE(counts);
    // The text raised by the trigger reaches the caller unchanged.
    EXPECT_EQ(counts.error().message(), "refused by the test");
    EXPECT_EQ(title_of("here"), "Stored");
    EXPECT_EQ(title_of("first"), "(none)");
    // What remains is the tombstone for "dead" and, below, the message "here-1", both from SetUp.
    // The batch's own tombstone and the removal it asked for were undone too.
    EXPECT_EQ(raw.count("tombstones"), 1);
    EXPECT_EQ(raw.count("messages"), 1);
    // Once the fault is gone the same batch goes through.
    raw.exec("DROP TRIGGER refuse");
    EXPECT_TRUE(apply_sync_batch(store, std::vector<SessionRow> {chat_row("first", "2025-01-05T00:00:00Z")},
        {}, std::vector<TombstonePair> {{"here", "2025-01-05T00:00:00Z"}}));
    EXPECT_EQ(title_of("first"), "Title");
}

} // namespace
} // namespace qlm::store
