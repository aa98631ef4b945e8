/*
 * Checks statements that a connection keeps by their SQL text and leases out through cached, and
 * that SQLite runs without counting its memory. The fixture opens a database file in a temporary
 * folder, fills a table of three rows and counts the statements left mid-run through the raw
 * handle. The lease tests depend on scope: a lease ends when its variable is destroyed, and the
 * same text can be leased again only after that.
 */
#include "core/store/sqlite.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace qlm::store::sqlite {
namespace {

class KeptStatementTest : public ::testing::Test {
protected:
    // Declared before the connection, so it is built first and destroyed last: the folder outlives
    // the open database file.
    test_support::TempDir dir;
    Connection connection = open_or_abort(dir.path() / "kept.db");

    static Connection open_or_abort(std::filesystem::path const& path)
    {
        return QLM_MUST(Connection::open(path.string()));
    }

    void SetUp() override
    {
        QLM_MUST(connection.execute("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);"));
    }

    // Statements of the connection that are part-way through a run, each holding a read snapshot.
    int busy_statements() const
    {
        int busy = 0;
        for (sqlite3_stmt* s = sqlite3_next_stmt(connection.handle(), nullptr); s;
             s = sqlite3_next_stmt(connection.handle(), s))
            busy += sqlite3_stmt_busy(s) ? 1 : 0;
        return busy;
    }
};

TEST_F(KeptStatementTest, ALeaseEndsWithTheStatementResetAndItsParametersCleared)
{
    {
        auto select = QLM_MUST(connection.cached("SELECT x, ?1 IS NULL FROM t WHERE x >= coalesce(?1, 0)"));
        QLM_MUST(select->bind(1, std::int64_t {2}));
        ASSERT_TRUE(QLM_MUST(select->step())); // stops at the first of two rows
        EXPECT_EQ(QLM_MUST(select->integer(0)), 2);
        EXPECT_EQ(busy_statements(), 1);
        // A reset within the lease keeps the parameter.
        select->reset();
        ASSERT_TRUE(QLM_MUST(select->step()));
        // With the parameter cleared, coalesce would give 0 and the first row would be 1.
        EXPECT_EQ(QLM_MUST(select->integer(0)), 2);
    }
    EXPECT_EQ(busy_statements(), 0);
    auto again = QLM_MUST(connection.cached("SELECT x, ?1 IS NULL FROM t WHERE x >= coalesce(?1, 0)"));
    ASSERT_TRUE(QLM_MUST(again->step()));
    // A leftover parameter of 2 would give the columns 2 and 0 here instead of 1 and 1.
    EXPECT_EQ(QLM_MUST(again->integer(0)), 1);
    EXPECT_EQ(QLM_MUST(again->integer(1)), 1);
}

TEST_F(KeptStatementTest, OneUserAtATime)
{
    char const* sql = "SELECT count(*) FROM t";
    {
        auto first = QLM_MUST(connection.cached(sql));
        // Left wrapped, because this lease has to fail while first is still alive.
        auto second = connection.cached(sql);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message(), std::string("the kept statement is already in use: ") + sql);
        // Another text is another statement.
        EXPECT_TRUE(connection.cached("SELECT count(*) FROM t WHERE x > 1"));
    }
    EXPECT_TRUE(connection.cached(sql));
}

TEST_F(KeptStatementTest, AStatementThatDoesNotPrepareIsNotKept)
{
    auto broken = connection.cached("SELECT value FROM absent");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "no such table: absent");
    // With the table in place the same text must prepare afresh, so the failure above must not
    // have been remembered.
    QLM_MUST(connection.execute("CREATE TABLE absent(value)"));
    EXPECT_TRUE(connection.cached("SELECT value FROM absent"));
}

// Each SQLite allocation would otherwise take a process-wide lock to keep this count.
TEST(SqliteMemoryCount, ConnectionsLeaveSQLiteCountingNoMemory)
{
    test_support::TempDir dir;
    auto connection = QLM_MUST(Connection::open((dir.path() / "count.db").string()));
    QLM_MUST(connection.execute("CREATE TABLE t(x); INSERT INTO t VALUES (randomblob(5000));"));
    // Starting at -1 shows that the zeros below were written by the call.
    sqlite3_int64 used = -1;
    sqlite3_int64 highest = -1;
    ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &highest, 0), SQLITE_OK);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(highest, 0);
}

} // namespace
} // namespace qlm::store::sqlite
