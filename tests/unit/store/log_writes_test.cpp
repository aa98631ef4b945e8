#include "core/store/sqlite.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qlm::store::sqlite {
namespace {

// The system file layer's writes, counted, and failed on demand, through its own table of the
// calls it makes.
struct Writes {
    int count = 0;
    bool fail = false;
};
Writes g_writes;

using PwriteCall = ssize_t (*)(int, void const*, std::size_t, off_t);
using WriteCall = ssize_t (*)(int, void const*, std::size_t);
PwriteCall g_pwrite = nullptr;
PwriteCall g_pwrite64 = nullptr;
WriteCall g_write = nullptr;

bool counted_write()
{
    ++g_writes.count;
    if (!g_writes.fail)
        return true;
    errno = ENOSPC;
    return false;
}
// One for each positioned write the layer may call, each passing on to the call it replaced.
template <PwriteCall* saved>
ssize_t counting_pwrite(int fd, void const* from, std::size_t size, off_t at)
{
    return counted_write() ? (*saved)(fd, from, size, at) : -1;
}
ssize_t counting_write(int fd, void const* from, std::size_t size)
{
    return counted_write() ? g_write(fd, from, size) : -1;
}

class LogWritesTest : public ::testing::Test {
protected:
    test_support::TempDir dir;
    std::string file = (dir.path() / "log.db").string();
    sqlite3_vfs* system = sqlite3_vfs_find("unix");

    template <typename Call>
    void swap_in(char const* name, Call& saved, Call counting)
    {
        if (auto* found = system->xGetSystemCall(system, name)) {
            saved = reinterpret_cast<Call>(found);
            ASSERT_EQ(system->xSetSystemCall(system, name, reinterpret_cast<sqlite3_syscall_ptr>(counting)),
                SQLITE_OK);
        }
    }

    void SetUp() override
    {
        ASSERT_NE(log_writes_vfs(), nullptr);
        swap_in("pwrite", g_pwrite, &counting_pwrite<&g_pwrite>);
        swap_in("pwrite64", g_pwrite64, &counting_pwrite<&g_pwrite64>);
        swap_in("write", g_write, &counting_write);
        g_writes = {};
    }
    void TearDown() override
    {
        // Null puts back every call as the system had it.
        system->xSetSystemCall(system, nullptr, nullptr);
    }

    Connection open() const
    {
        auto connection = QLM_MUST(Connection::open(file));
        QLM_MUST(connection.execute("PRAGMA journal_mode=WAL"));
        return connection;
    }

    // What another program sees: a connection of the system's own layer.
    std::vector<std::string> rows_seen_by_another() const
    {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, "unix"), SQLITE_OK);
        std::vector<std::string> rows;
        sqlite3_stmt* check = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr);
        EXPECT_EQ(sqlite3_step(check), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<char const*>(sqlite3_column_text(check, 0)), "ok");
        sqlite3_finalize(check);
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(db, "SELECT k || ':' || length(v) FROM t ORDER BY k", -1, &select, nullptr);
        while (sqlite3_step(select) == SQLITE_ROW)
            rows.emplace_back(reinterpret_cast<char const*>(sqlite3_column_text(select, 0)));
        sqlite3_finalize(select);
        sqlite3_close(db);
        return rows;
    }
};

// Rows of several pages, with an index, so that a commit writes many frames.
void insert_rows(Connection& connection, int from, int count, int size)
{
    auto insert = QLM_MUST(connection.prepare("INSERT INTO t(k, v) VALUES (?1, randomblob(?2))"));
    for (int k = from; k < from + count; ++k) {
        QLM_MUST(insert.bind(1, std::int64_t {k}));
        QLM_MUST(insert.bind(2, std::int64_t {size}));
        QLM_MUST(insert.run());
        insert.reset();
    }
}

TEST_F(LogWritesTest, ACommitOfManyPagesReachesTheLogInOneWrite)
{
    auto connection = open();
    // The gathered writes go out at the log's flush, which each commit has only at this level (the
    // store's connections keep SQLite's default).
    {
        auto level = QLM_MUST(connection.prepare("PRAGMA synchronous"));
        ASSERT_TRUE(QLM_MUST(level.step()));
        ASSERT_EQ(QLM_MUST(level.integer(0)), 2) << "FULL";
    }
    QLM_MUST(connection.execute("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB); CREATE INDEX tv ON t(v)"));
    auto const log = file + "-wal";
    auto const before = std::filesystem::file_size(log);
    g_writes.count = 0;
    {
        auto transaction = QLM_MUST(Transaction::begin(connection));
        insert_rows(connection, 0, 6, 1000);
        QLM_MUST(transaction.commit());
    }
    EXPECT_EQ(g_writes.count, 1);
    // Each frame is a header and a page of 4 KiB, which the system's layer writes apart.
    EXPECT_GE(std::filesystem::file_size(log) - before, 6U * (24 + 4096));
    EXPECT_EQ(rows_seen_by_another().size(), 6U);
}

TEST_F(LogWritesTest, EveryCommitIsWhatAnotherProgramReadsAndNothingElse)
{
    auto connection = open();
    // A small cache makes a large transaction spill frames into the log before its commit and
    // write some of them again.
    QLM_MUST(connection.execute("PRAGMA cache_size=8; CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB); "
                                "CREATE INDEX tv ON t(v)"));
    struct Case {
        char const* name;
        int rows;
        int size;
        bool commit;
    };
    std::vector<std::string> expected;
    int next = 0;
    for (auto const& step :
        {Case {"one small row", 1, 10, true}, Case {"larger than what is held", 400, 4000, true},
            Case {"spilled, then rolled back", 300, 4000, false},
            Case {"after the rollback", 3, 5000, true}}) {
        {
            auto transaction = QLM_MUST(Transaction::begin(connection));
            insert_rows(connection, next, step.rows, step.size);
            if (step.commit)
                QLM_MUST(transaction.commit());
        }
        if (step.commit)
            for (int k = next; k < next + step.rows; ++k)
                expected.push_back(std::to_string(k) + ":" + std::to_string(step.size));
        next += step.rows;
        EXPECT_EQ(rows_seen_by_another(), expected) << step.name;
    }
}

TEST_F(LogWritesTest, AWriteThatFailsFailsTheCommitAndLeavesTheStoreAsItWas)
{
    std::optional<Connection> connection = open();
    QLM_MUST(connection->execute("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)"));
    insert_rows(*connection, 0, 2, 100);
    {
        auto transaction = QLM_MUST(Transaction::begin(*connection));
        insert_rows(*connection, 2, 5, 2000);
        g_writes.fail = true;
        EXPECT_FALSE(transaction.commit().has_value());
        g_writes.fail = false;
    }
    EXPECT_EQ(rows_seen_by_another(), (std::vector<std::string> {"0:100", "1:100"}));
    // The connection goes on from its last commit, and its log holds it after it closes.
    insert_rows(*connection, 2, 1, 300);
    std::vector<std::string> const after {"0:100", "1:100", "2:300"};
    EXPECT_EQ(rows_seen_by_another(), after);
    connection.reset();
    EXPECT_EQ(rows_seen_by_another(), after);
}

} // namespace
} // namespace qlm::store::sqlite
