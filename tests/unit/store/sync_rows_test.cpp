/*
 * Checks the store's reads for syncing: digests, exports by id, changes since a time, and the time
 * of the oldest write still waiting. SetUp puts rows in with raw SQL, so that ids, times and nodes
 * are fixed, and the store then reads them from the same database file. Two tests go below the
 * public calls into the detail namespace, where they register waiting writes by hand or hold the
 * store's lock while another thread tries to write.
 */
#include "core/store/store.hpp"

#include "core/store/access.hpp"
#include "tests/support/wait_until.hpp"
#include "tests/unit/store/store_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace qlm::store {
namespace {

using test_support::RawDb;

// Chats and messages with known times, put in by hand.
class SyncRowsTest : public StoreTest {
protected:
    void SetUp() override
    {
        // The inserts name no columns, so their values must follow the column order of the tables.
        // Later expectations lean on small differences here: s2 is updated at .500 while its
        // message m3 has .250, s3 has no message, and m1 and the tombstone share one time.
        RawDb raw(path);
        raw.exec("INSERT INTO sessions VALUES ('s1','ada',NULL,'One','p','m','2025-01-01T00:00:00+00:00',"
                 "'2025-01-03T00:00:00+00:00','node-b');"
                 "INSERT INTO sessions VALUES ('s2','bob','web','Two','p','m','2025-01-02T00:00:00+00:00',"
                 "'2025-01-02T00:00:00.500+00:00','node-a');"
                 "INSERT INTO sessions VALUES ('s3','ada',NULL,'Empty','p','m','2025-01-01T00:00:00+00:00',"
                 "'2025-01-01T00:00:00+00:00','node-a');"
                 "INSERT INTO messages VALUES "
                 "('m1','s1','user','a',NULL,'text',NULL,'2025-01-02T00:00:00+00:00','node-b');"
                 "INSERT INTO messages VALUES ('m2','s1','assistant','b','gpt','text','{\"x\":1}',"
                 "'2025-01-03T00:00:00+00:00','node-b');"
                 "INSERT INTO messages VALUES "
                 "('m3','s2','user','c',NULL,'text',NULL,'2025-01-02T00:00:00.250+00:00','node-a');"
                 "INSERT INTO tombstones VALUES ('gone','2025-01-02T00:00:00+00:00');");
    }

    static std::vector<std::string> ids_of(auto const& rows)
    {
        std::vector<std::string> out;
        for (auto const& row : rows)
            out.push_back(row.id);
        return out;
    }
};

TEST_F(SyncRowsTest, DigestsCountMessagesAndTakeTheNewest)
{
    auto digests = session_digests(store);
    ASSERT_TRUE(digests) << digests.error().full_text();
    // The order of digests is left open by this test, so they are sorted by id before the
    // comparison.
    std::sort(digests->begin(), digests->end(), [](auto const& a, auto const& b) { return a.id < b.id; });
    // s1 holds m1 and m2, which gives the count 2 and the time of m2. s3 holds nothing, which
    // gives 0 and an empty text instead of a time.
    EXPECT_EQ(*digests,
        (std::vector<SessionDigest> {
            {"s1", "2025-01-03T00:00:00+00:00", 2, "2025-01-03T00:00:00+00:00"},
            {"s2", "2025-01-02T00:00:00.500+00:00", 1, "2025-01-02T00:00:00.250+00:00"},
            {"s3", "2025-01-01T00:00:00+00:00", 0, ""},
        }));
    EXPECT_EQ(
        list_tombstones(store).value(), (std::vector<TombstonePair> {{"gone", "2025-01-02T00:00:00+00:00"}}));
}

TEST_F(SyncRowsTest, ExportsFollowTheGivenIds)
{
    // The ids hold an unknown one and a duplicate: the unknown one is skipped without an error,
    // and the duplicate gives its rows a second time.
    std::vector<std::string> ids {"s2", "nope", "s1", "s2"};
    auto chats = export_session(store, ids);
    ASSERT_TRUE(chats) << chats.error().full_text();
    EXPECT_EQ(ids_of(*chats), (std::vector<std::string> {"s2", "s1", "s2"}));
    EXPECT_EQ((*chats)[1],
        (SessionRow {"s1", "ada", std::nullopt, "One", "p", "m", "2025-01-01T00:00:00+00:00",
            "2025-01-03T00:00:00+00:00", "node-b"}));
    std::string text;
    session_row_to_json(text, (*chats)[1]);
    // A chat without a project still writes the key, with null as its value.
    EXPECT_THAT(text, ::testing::HasSubstr(R"("project":null)"));

    auto messages = export_messages(store, ids);
    ASSERT_TRUE(messages) << messages.error().full_text();
    // Messages are grouped by chat in the order of the ids, and within s1 the older m1 comes
    // before m2.
    EXPECT_EQ(ids_of(*messages), (std::vector<std::string> {"m3", "m1", "m2", "m3"}));
    EXPECT_EQ((*messages)[2],
        (MessageRow {"m2", "s1", "assistant", "b", "gpt", "text", R"({"x":1})", "2025-01-03T00:00:00+00:00",
            "node-b"}));

    EXPECT_TRUE(export_session(store, {}).value().empty());
    EXPECT_TRUE(export_messages(store, {}).value().empty());
}

TEST_F(SyncRowsTest, ChangedSinceIsStrictlyAfterInTheStoresForm)
{
    struct Case {
        char const* name;
        char const* since;
        std::vector<std::string> sessions;
        std::vector<std::string> messages;
        std::size_t tombstones;
    };
    // Sessions are chosen by their update time, so s3 drops out once since is 2 January. At that
    // exact time m1 and the tombstone are left out, while m3, a quarter second later, stays until
    // since reaches .250. The forms with Z or another offset must first be rewritten to the
    // store's form: compared as plain text, "00:00:00Z" sorts after "00:00:00.500+00:00", and s2
    // would be lost.
    Case const cases[] = {
        {"everything", "", {"s1", "s2", "s3"}, {"m1", "m3", "m2"}, 1},
        {"equal time left out", "2025-01-02T00:00:00+00:00", {"s1", "s2"}, {"m3", "m2"}, 0},
        {"fraction", "2025-01-02T00:00:00.250+00:00", {"s1", "s2"}, {"m2"}, 0},
        {"given with Z", "2025-01-02T00:00:00Z", {"s1", "s2"}, {"m3", "m2"}, 0},
        {"given with another offset", "2025-01-02T02:00:00+02:00", {"s1", "s2"}, {"m3", "m2"}, 0},
        {"given with Z and a fraction", "2025-01-02T00:00:00.3Z", {"s1", "s2"}, {"m2"}, 0},
        {"after everything", "2025-01-03T00:00:00+00:00", {}, {}, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto changes = changed_since(store, c.since);
        ASSERT_TRUE(changes) << changes.error().full_text();
        auto sessions = ids_of(changes->sessions);
        // Only the sessions are sorted here. Messages are compared as returned, so they must come
        // oldest first: m1, m3, m2.
        std::sort(sessions.begin(), sessions.end());
        EXPECT_EQ(sessions, c.sessions);
        EXPECT_EQ(ids_of(changes->messages), c.messages);
        EXPECT_EQ(changes->tombstones.size(), c.tombstones);
        EXPECT_EQ(tombstones_since(store, c.since).value().size(), c.tombstones);
    }
}

// A message takes its time before it waits for the store, so it can commit after a reading of what
// changed with a time before that reading: the reading says the oldest such time.
TEST_F(SyncRowsTest, AReadingOfChangesTellsTheOldestWriteStillWaiting)
{
    using std::chrono::seconds;
    // One base time serves all cases, so the expected times can be compared exactly.
    auto const now = time::now();
    struct Case {
        char const* name;
        // Offsets from now; the more negative one is the older write.
        std::vector<seconds> waiting;
        // The one that has committed before the reading, if any.
        std::optional<std::size_t> done;
        // The offset of the time the reading should give, or empty when no write is left waiting.
        std::optional<seconds> told;
    };
    Case const cases[] = {
        {"none waits", {}, std::nullopt, std::nullopt},
        {"one", {seconds(-5)}, std::nullopt, seconds(-5)},
        {"the oldest of three", {seconds(-2), seconds(-9), seconds(-4)}, std::nullopt, seconds(-9)},
        {"two of one time, one done", {seconds(-3), seconds(-3)}, 0, seconds(-3)},
        {"the oldest done", {seconds(-2), seconds(-9), seconds(-4)}, 1, seconds(-4)},
        {"the only one done", {seconds(-1)}, 0, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Held by pointer so that a single write can be ended early with reset. The others go
            // on waiting until the vector leaves this scope.
            std::vector<std::unique_ptr<detail::WaitingWrite>> writes;
            for (auto const offset : c.waiting)
                writes.push_back(std::make_unique<detail::WaitingWrite>(store, now + offset));
            // Ending index 1 of -2, -9 and -4 leaves -4 as the oldest. With two writes at -3,
            // ending one must not take the other's equal time away with it.
            if (c.done)
                writes[*c.done].reset();
            auto const changes = changed_since(store, "");
            ASSERT_TRUE(changes) << changes.error().full_text();
            EXPECT_EQ(changes->waiting_since, c.told ? std::optional(now + *c.told) : std::nullopt);
        }
        // The writes have left their scope, so no time may linger into the next case.
        EXPECT_EQ(changed_since(store, "")->waiting_since, std::nullopt);
    }
}

// A message stored while another operation holds the store counts as waiting, with the time it is
// stored with, until it has committed.
TEST_F(SyncRowsTest, AMessageWaitingForTheStoreIsToldWithTheTimeItIsStoredWith)
{
    auto const chat = new_chat();
    std::optional<time::TimePoint> told;
    std::optional<StoreMessage> stored;
    // Declared outside the block, because it may be joined only after held has released the store:
    // the writer waits for that lock, and a join inside the block would never return.
    std::thread writer;
    {
        detail::Locked held(store);
        writer = std::thread([&] {
            // stored is set on the writer's thread and read here only after the join, so it needs
            // no lock of its own.
            if (auto message = append_text(store, chat.id, Role::user, "late", std::nullopt))
                stored = std::move(*message);
        });
        // The writer makes its time known before it gets the store, so this turns true although
        // nothing can commit yet.
        EXPECT_TRUE(test_support::wait_until([&] { return detail::oldest_waiting(store).has_value(); }));
        // Read while the store is still held. After the block the write may commit at once and its
        // time would be gone.
        told = detail::oldest_waiting(store);
    }
    writer.join();
    EXPECT_EQ(detail::oldest_waiting(store), std::nullopt);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(told);
    EXPECT_EQ(stored->created_at, *told);
}

TEST_F(SyncRowsTest, ColumnsThatAreNotTextFailTheWholeRead)
{
    struct Case {
        char const* name;
        char const* breakage;
    };
    // SQLite keeps a blob as a blob even in a text column, and CAST to TEXT takes the bytes over
    // without checking them as UTF-8. That is how the cases get such values past SQLite.
    Case const cases[] = {
        {"blob", "UPDATE sessions SET title=x'6869' WHERE id='s2'"},
        {"invalid UTF-8", "UPDATE sessions SET title=CAST(x'ff' AS TEXT) WHERE id='s2'"},
        {"invalid UTF-8 after a long ASCII run",
            "UPDATE sessions SET title=CAST(x'414243444546474849414243444546474849ff41' AS TEXT) WHERE "
            "id='s2'"},
        {"a character cut short at the end",
            "UPDATE sessions SET title=CAST(x'4142434445464748e282' AS TEXT) WHERE id='s2'"},
        {"a surrogate",
            "UPDATE sessions SET title=CAST(x'41424344454647484950eda080' AS TEXT) WHERE id='s2'"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RawDb raw(path);
        raw.exec(c.breakage);
        // One bad title makes the whole export fail; the intact s1 is not returned as a partial
        // result.
        EXPECT_FALSE(export_session(store, std::vector<std::string> {"s1", "s2"}));
        EXPECT_FALSE(changed_since(store, ""));
        EXPECT_TRUE(export_session(store, std::vector<std::string> {"s1"}));
        // Mends the title, so that the next case starts from a single broken value.
        raw.exec("UPDATE sessions SET title='Two' WHERE id='s2'");
    }
}

TEST_F(SyncRowsTest, TextsBeyondASCIIReadBackAsStored)
{
    // Characters of two, three and four bytes, both in short texts and after a run of plain ASCII.
    std::string const titles[] = {
        "caf\xC3\xA9", "A long run of plain letters, then caf\xC3\xA9 and \xF0\x9F\x98\x80", "\xE2\x82\xAC"};
    for (auto const& title : titles) {
        SCOPED_TRACE(title);
        ASSERT_TRUE(set_session_title(store, "s2", title));
        auto rows = export_session(store, std::vector<std::string> {"s2"});
        ASSERT_TRUE(rows) << rows.error().full_text();
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0].title, title);
    }
}

} // namespace
} // namespace qlm::store
