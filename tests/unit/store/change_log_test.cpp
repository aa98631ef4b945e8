/*
 * Checks how the change log is read in pages by position, what a row looks like as JSON, and how
 * positions are given out. Rows come either from the store's own writes or straight from SQL
 * through RawDb, which allows contents and gaps chosen by the test.
 */
#include "core/json/json.hpp"
#include "core/store/store.hpp"
#include "tests/unit/store/store_fixture.hpp"

#include <gtest/gtest.h>

namespace qlm::store {
namespace {

using test_support::RawDb;

// Leaves seq to the database, so the cases below that expect 1 to 1000 need an empty log. One
// transaction spares a commit for each row.
void fill_log(std::filesystem::path const& path, int rows)
{
    RawDb raw(path);
    raw.exec("BEGIN");
    for (int i = 1; i <= rows; ++i)
        raw.exec("INSERT INTO sync_log(node_id, ts, entity, entity_id, op, payload) VALUES ('n', 't', "
                 "'message', 'm"
            + std::to_string(i) + "', 'upsert', '{\"n\":" + std::to_string(i) + "}')");
    raw.exec("COMMIT");
}

std::vector<std::int64_t> seqs(std::vector<json::Value> const& rows)
{
    std::vector<std::int64_t> out;
    for (auto const& row : rows)
        out.push_back(row["seq"].as_i64().value());
    return out;
}

TEST_F(StoreTest, SyncLogSinceReadsPagesInOrder)
{
    fill_log(path, 1000);
    struct Case {
        std::int64_t since;
        std::int64_t limit;
        std::size_t count;
        std::int64_t first;
    };
    // The since position is itself left out: 990 with a limit of 5000 gives the 10 rows 991 to
    // 1000.
    Case const cases[] = {
        {0, 500, 500, 1},
        {500, 500, 500, 501},
        {1000, 500, 0, 0},
        {990, 5000, 10, 991},
        {-7, 3, 3, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.since);
        auto rows = sync_log_since(store, c.since, c.limit);
        ASSERT_TRUE(rows) << rows.error().full_text();
        auto listed = seqs(*rows);
        ASSERT_EQ(listed.size(), c.count);
        for (std::size_t i = 0; i < listed.size(); ++i)
            EXPECT_EQ(listed[i], c.first + static_cast<std::int64_t>(i));
    }
}

TEST_F(StoreTest, SyncLogRowObjects)
{
    auto chat = new_chat();
    RawDb raw(path);
    raw.exec("INSERT INTO sync_log(node_id, ts, entity, entity_id, op, payload) "
             "VALUES ('other', '2025-01-01T00:00:00+00:00', 'team_memory', 'x', 'append', 'not json')");
    // Row 1 is the new chat's own entry; row 2, whose payload does not parse, is still returned,
    // with a null payload.
    auto rows = sync_log_since(store, 0, 10).value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["entity_id"].string(), chat.id);
    EXPECT_EQ(rows[0]["payload"], session_to_value(chat));
    EXPECT_EQ(json::to_string(rows[1]),
        R"({"entity":"team_memory","entity_id":"x","node_id":"other","op":"append","payload":null,"seq":2,)"
        R"("ts":"2025-01-01T00:00:00+00:00"})");
}

TEST_F(StoreTest, LogPositionsAreNeverReused)
{
    auto chat = new_chat();
    ASSERT_TRUE(set_session_title(store, chat.id, "a"));
    ASSERT_TRUE(set_session_title(store, chat.id, "b"));
    RawDb raw(path);
    // Removes positions 2 and 3, the two renames. The next entry must get 4: a reader that had
    // already read up to 3 would miss a new entry numbered 2.
    raw.exec("DELETE FROM sync_log WHERE seq >= 2");
    ASSERT_TRUE(set_session_title(store, chat.id, "c"));
    auto rows = sync_log_since(store, 0, 10).value();
    EXPECT_EQ(seqs(rows), (std::vector<std::int64_t> {1, 4}));
    EXPECT_EQ(rows[1]["payload"]["title"].string(), "c");
}

} // namespace
} // namespace qlm::store
