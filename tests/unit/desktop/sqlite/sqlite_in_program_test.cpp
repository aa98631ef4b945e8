// The optimised program's SQLite: the archive linked with the program's own registrations of the
// modules it leaves out, as the program links them. Those tables are refused by name; everything a
// store uses works as before.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <memory>
#include <string>

namespace {

// Lets unique_ptr close the connection when a test ends, also when an ASSERT leaves it early.
struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, Closer>;

Database open_memory()
{
    sqlite3* db = nullptr;
    // The handle is wrapped whatever the result, because sqlite3_open can hand back one that needs
    // closing even when it fails.
    EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    return Database(db);
}

// The statement's error message, or "" when it ran.
std::string run(sqlite3* db, char const* sql)
{
    char* message = nullptr;
    int const code = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    // The text is copied before sqlite3_free releases the message. SQLite may fail without setting
    // one, and then the code's general description is used, so a failure does not look like the ""
    // of success.
    std::string const text = code == SQLITE_OK ? "" : (message ? message : sqlite3_errstr(code));
    sqlite3_free(message);
    return text;
}

TEST(ProgramSqlite, TheModulesLeftOutAreRefusedByName)
{
    auto db = open_memory();
    struct Case {
        char const* sql;
        char const* error;
    };
    // The first four need CREATE VIRTUAL TABLE, which names the missing module. dbstat and
    // sqlite_stmt are tables that exist without being created when their module is present, so
    // their absence shows as a missing table.
    for (auto const& [sql, error] : {Case {"CREATE VIRTUAL TABLE t USING fts3(x)", "no such module: fts3"},
             Case {"CREATE VIRTUAL TABLE t USING fts4(x)", "no such module: fts4"},
             Case {"CREATE VIRTUAL TABLE t USING fts5(x)", "no such module: fts5"},
             Case {"CREATE VIRTUAL TABLE t USING rtree(id, a, b)", "no such module: rtree"},
             Case {"SELECT * FROM dbstat", "no such table: dbstat"},
             Case {"SELECT * FROM sqlite_stmt", "no such table: sqlite_stmt"}})
        EXPECT_EQ(run(db.get(), sql), error) << sql;
}

TEST(ProgramSqlite, WhatAStoreUsesStillWorks)
{
    auto db = open_memory();
    ASSERT_EQ(run(db.get(),
                  "CREATE TABLE m (id TEXT PRIMARY KEY, body TEXT NOT NULL, at TEXT NOT NULL);"
                  "CREATE INDEX m_at ON m(at);"
                  "INSERT INTO m VALUES ('a', '{\"n\":1}', '2026-01-02T03:04:05Z');"
                  "ALTER TABLE m ADD COLUMN kind TEXT NOT NULL DEFAULT 'text';"),
        "");
    sqlite3_stmt* raw = nullptr;
    // One query covers JSON, dates, an added column and a window function. The row was inserted
    // before ALTER TABLE, so its kind is the default, "text".
    ASSERT_EQ(sqlite3_prepare_v2(db.get(),
                  "SELECT json_extract(body, '$.n'), date(at), kind, count(*) OVER () FROM m", -1, &raw,
                  nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(db.get());
    // Declared after db and so destroyed before it: sqlite3_close refuses to close a connection
    // that still has an unfinalized statement.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
    ASSERT_EQ(sqlite3_step(raw), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(raw, 0), 1);
    EXPECT_STREQ(reinterpret_cast<char const*>(sqlite3_column_text(raw, 1)), "2026-01-02");
    EXPECT_STREQ(reinterpret_cast<char const*>(sqlite3_column_text(raw, 2)), "text");
    EXPECT_EQ(sqlite3_column_int(raw, 3), 1);
}

} // namespace
