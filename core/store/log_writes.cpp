// The store's file layer: the system's own, with the writes to a database's log gathered. SQLite
// writes each frame of a commit as two writes, its header and its page, so a commit of seven pages
// cost fourteen system calls before the flush. Here the writes that follow one another go out as
// one when the log is flushed, read, measured or written elsewhere, so no one reads from the file
// what has not reached it.
//
// A commit is made visible to other connections only after the log is flushed (the store runs the
// log with a flush at each commit), so what waits here is never part of a commit that another
// connection or program can see. A write that fails on its way out fails the call that sent it:
// the flush of a commit, which then does not happen.
#include "core/store/sqlite.hpp"

#include <sqlite3.h>

#include <new>
#include <string>

namespace qlm::store::sqlite {
namespace {

// A transaction larger than this goes out in parts of about this size. The system's layer refuses
// a single write of 128 KiB or more and reports a full disk.
constexpr std::size_t MOST_HELD = 64 * 1024;

struct LogFile {
    sqlite3_file base; // first, as SQLite sees it
    sqlite3_file* real;
    std::string held;
    sqlite3_int64 held_at = 0;
};

sqlite3_vfs g_vfs;
sqlite3_vfs* g_system = nullptr;

LogFile& log_of(sqlite3_file* file)
{
    return *reinterpret_cast<LogFile*>(file);
}

int send_held(LogFile& log)
{
    if (log.held.empty())
        return SQLITE_OK;
    int const code = log.real->pMethods->xWrite(
        log.real, log.held.data(), static_cast<int>(log.held.size()), log.held_at);
    // Nothing is kept of a failed write: SQLite rolls the transaction back and writes its frames
    // again from the last commit.
    log.held.clear();
    return code;
}

int log_close(sqlite3_file* file)
{
    auto& log = log_of(file);
    int code = send_held(log);
    int const closed = log.real->pMethods->xClose(log.real);
    if (code == SQLITE_OK)
        code = closed;
    log.~LogFile();
    return code;
}

// One of the system's methods, called once what is held has gone out: each that reads, measures,
// flushes or changes the file outside the held writes.
template <auto method, typename... Args>
int after_held(sqlite3_file* file, Args... args)
{
    auto& log = log_of(file);
    if (int code = send_held(log); code != SQLITE_OK)
        return code;
    return (log.real->pMethods->*method)(log.real, args...);
}

// One of the system's methods as it is: locks, shared memory and what the file is.
template <auto method, typename... Args>
auto passed_on(sqlite3_file* file, Args... args)
{
    auto& log = log_of(file);
    return (log.real->pMethods->*method)(log.real, args...);
}

int log_write(sqlite3_file* file, void const* from, int amount, sqlite3_int64 offset)
{
    auto& log = log_of(file);
    auto const size = static_cast<std::size_t>(amount);
    bool const follows = !log.held.empty()
        && offset == log.held_at + static_cast<sqlite3_int64>(log.held.size())
        && log.held.size() + size <= MOST_HELD;
    if (!follows) {
        if (int code = send_held(log); code != SQLITE_OK)
            return code;
        if (size >= MOST_HELD)
            return log.real->pMethods->xWrite(log.real, from, amount, offset);
        log.held_at = offset;
    }
    try {
        log.held.append(static_cast<char const*>(from), size);
    } catch (std::bad_alloc const&) {
        if (int code = send_held(log); code != SQLITE_OK)
            return code;
        return log.real->pMethods->xWrite(log.real, from, amount, offset);
    }
    return SQLITE_OK;
}

using Methods = sqlite3_io_methods;

sqlite3_io_methods const LOG_METHODS = {
    .iVersion = 3,
    .xClose = log_close,
    .xRead = after_held<&Methods::xRead, void*, int, sqlite3_int64>,
    .xWrite = log_write,
    .xTruncate = after_held<&Methods::xTruncate, sqlite3_int64>,
    .xSync = after_held<&Methods::xSync, int>,
    .xFileSize = after_held<&Methods::xFileSize, sqlite3_int64*>,
    .xLock = passed_on<&Methods::xLock, int>,
    .xUnlock = passed_on<&Methods::xUnlock, int>,
    .xCheckReservedLock = passed_on<&Methods::xCheckReservedLock, int*>,
    .xFileControl = after_held<&Methods::xFileControl, int, void*>,
    .xSectorSize = passed_on<&Methods::xSectorSize>,
    .xDeviceCharacteristics = passed_on<&Methods::xDeviceCharacteristics>,
    .xShmMap = passed_on<&Methods::xShmMap, int, int, int, void volatile**>,
    .xShmLock = passed_on<&Methods::xShmLock, int, int, int>,
    .xShmBarrier = passed_on<&Methods::xShmBarrier>,
    .xShmUnmap = passed_on<&Methods::xShmUnmap, int>,
    .xFetch = after_held<&Methods::xFetch, sqlite3_int64, int, void**>,
    .xUnfetch = passed_on<&Methods::xUnfetch, sqlite3_int64, void*>,
};

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags)
{
    // Every file but a log is the system's own, in the room SQLite gave.
    if (!(flags & SQLITE_OPEN_WAL))
        return g_system->xOpen(g_system, name, file, flags, out_flags);
    auto* real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(LogFile));
    int const code = g_system->xOpen(g_system, name, real, flags, out_flags);
    if (code != SQLITE_OK || !real->pMethods) {
        if (real->pMethods)
            real->pMethods->xClose(real);
        file->pMethods = nullptr;
        return code != SQLITE_OK ? code : SQLITE_CANTOPEN;
    }
    // The methods here call all of the system's own, shared memory and mapping included.
    if (real->pMethods->iVersion < LOG_METHODS.iVersion) {
        real->pMethods->xClose(real);
        file->pMethods = nullptr;
        return SQLITE_CANTOPEN;
    }
    auto* log = new (file) LogFile {};
    log->real = real;
    log->base.pMethods = &LOG_METHODS;
    return SQLITE_OK;
}

} // namespace

char const* log_writes_vfs()
{
    static char const* const name = []() -> char const* {
        g_system = sqlite3_vfs_find(nullptr);
        if (!g_system || g_system->iVersion < 3)
            return nullptr;
        // The system's own for all but the opening of files: the rest ignore which layer called.
        g_vfs = *g_system;
        g_vfs.zName = "qlm-log-writes";
        g_vfs.pNext = nullptr;
        g_vfs.szOsFile = static_cast<int>(sizeof(LogFile)) + g_system->szOsFile;
        g_vfs.xOpen = open_file;
        if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK)
            return nullptr;
        return g_vfs.zName;
    }();
    return name;
}

} // namespace qlm::store::sqlite
