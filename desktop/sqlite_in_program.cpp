// SQLite's archive registers its full-text (FTS3, FTS5), R-tree, dbstat and statement tables with
// every connection it opens. The program makes none of them, and a store file of its own holds
// none. With these registrations the program's own, the link leaves those modules out, about
// 350 KB of code of which a start ran only the registrations, each beside the code a start runs.
// They are not exported, so the window's libraries keep their own SQLite whole.
#include <sqlite3.h>

extern "C" {

int sqlite3Fts3Init(sqlite3*)
{
    return SQLITE_OK;
}

int sqlite3Fts5Init(sqlite3*)
{
    return SQLITE_OK;
}

int sqlite3RtreeInit(sqlite3*)
{
    return SQLITE_OK;
}

int sqlite3DbstatRegister(sqlite3*)
{
    return SQLITE_OK;
}

int sqlite3StmtVtabInit(sqlite3*)
{
    return SQLITE_OK;
}
}
