/*
 * Registers a SQLite VFS whose files each carry the real layer's file directly behind a small
 * header, and forwards the calls on them to that real file. The sync call is the exception: for a
 * file opened as a write-ahead log it first consults a one-shot order kept under a mutex. A test
 * calls install(), then arm(), and for a held sync polls holding() before calling release(). The
 * held sync blocks the thread that runs it, so the release has to come from another thread.
 */
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

// A SQLite file layer, made the default one, that passes everything to the system's own except
// the sync of a write-ahead log when a test asks: that sync then waits until the test lets it
// go, or fails as a disk would. Install it before the process opens its first store: the store's
// own layer wraps whichever layer is the default then, once.
namespace qlm::test_support {

class WalSyncFault {
public:
    enum class Next { Pass, Hold, Fail };

    // Makes the layer the default one; once per process, later calls only return it.
    static WalSyncFault& install()
    {
        // The object is never deleted, because SQLite keeps the pointer to m_vfs after
        // registration. The static's initialiser runs once even when several threads get here
        // together.
        static WalSyncFault* fault = [] {
            auto* made = new WalSyncFault();
            // Looked up before the registration below; afterwards the default would be this layer
            // itself, and open() would call itself without end.
            made->m_real = sqlite3_vfs_find(nullptr);
            // The copy keeps the real layer's functions for whatever is not replaced here, such as
            // deleting files. Those functions now receive m_vfs, so they need the real pAppData as
            // well.
            made->m_vfs = *made->m_real;
            made->m_vfs.zName = "qlm-wal-sync-fault";
            made->m_vfs.pNext = nullptr;
            // SQLite allocates this many bytes for each file it opens. With a 24-byte File and a
            // real size of 120 it allocates 144, and the real file starts at byte 24.
            made->m_vfs.szOsFile = static_cast<int>(sizeof(File)) + made->m_real->szOsFile;
            made->m_vfs.xOpen = &WalSyncFault::open;
            made->m_vfs.pAppData = made->m_real->pAppData;
            sqlite3_vfs_register(&made->m_vfs, 1);
            return made;
        }();
        return *fault;
    }

    // What the next sync of a log does; the ones after it pass.
    void arm(Next next)
    {
        // Clearing m_released matters for a second Hold: a release left from an earlier round
        // would let the new sync straight through.
        std::lock_guard lock(m_mutex);
        m_next = next;
        m_holding = false;
        m_released = false;
    }

    // True while a sync is held.
    bool holding()
    {
        std::lock_guard lock(m_mutex);
        return m_holding;
    }

    // The flag stays set until the next arm(), so a release that comes before the sync does is not
    // lost: that sync passes without waiting.
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    // `base` must stay the first member, since SQLite's sqlite3_file pointer is cast to File and
    // back.
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
        bool wal;
    };

    static WalSyncFault& self() { return install(); }
    static sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

    static int open(sqlite3_vfs*, char const* name, sqlite3_file* file, int flags, int* out_flags)
    {
        auto& fault = self();
        auto* own = reinterpret_cast<File*>(file);
        own->real = reinterpret_cast<sqlite3_file*>(own + 1);
        own->wal = (flags & SQLITE_OPEN_WAL) != 0;
        int code = fault.m_real->xOpen(fault.m_real, name, own->real, flags, out_flags);
        // SQLite calls xClose whenever pMethods is set, even after a failed open, so this mirrors
        // whether the real file has anything to close.
        own->base.pMethods = own->real->pMethods ? &methods() : nullptr;
        return code;
    }

    int sync_of(sqlite3_file* file, int flags)
    {
        if (reinterpret_cast<File*>(file)->wal) {
            std::unique_lock lock(m_mutex);
            auto next = m_next;
            // Taken back under the lock before acting, so one order affects exactly one log sync,
            // even with several connections syncing.
            m_next = Next::Pass;
            if (next == Next::Fail)
                return SQLITE_IOERR_FSYNC;
            if (next == Next::Hold) {
                m_holding = true;
                // Waiting gives up the mutex, which lets holding() and release() run meanwhile.
                // The predicate also covers spurious wakeups.
                m_changed.wait(lock, [this] { return m_released; });
                m_holding = false;
            }
        }
        // Reached with the mutex already unlocked, so a slow disk sync does not block the test's
        // calls. A held sync still does its real work here after the release; a failed one never
        // gets here.
        return real(file)->pMethods->xSync(real(file), flags);
    }

    static sqlite3_io_methods const& methods()
    {
        static sqlite3_io_methods const table = [] {
            sqlite3_io_methods m;
            std::memset(&m, 0, sizeof m);
            // Version 3 tells SQLite that the shared-memory calls (from version 2) and
            // xFetch/xUnfetch (from version 3) may be used, so the table must fill them all.
            m.iVersion = 3;
            m.xClose = [](sqlite3_file* f) {
                int code = real(f)->pMethods->xClose(real(f));
                f->pMethods = nullptr;
                return code;
            };
            m.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 at) {
                return real(f)->pMethods->xRead(real(f), b, n, at);
            };
            m.xWrite = [](sqlite3_file* f, void const* b, int n, sqlite3_int64 at) {
                return real(f)->pMethods->xWrite(real(f), b, n, at);
            };
            m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
                return real(f)->pMethods->xTruncate(real(f), size);
            };
            m.xSync = [](sqlite3_file* f, int flags) { return self().sync_of(f, flags); };
            m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
                return real(f)->pMethods->xFileSize(real(f), size);
            };
            m.xLock = [](sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); };
            m.xUnlock = [](sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); };
            m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
                return real(f)->pMethods->xCheckReservedLock(real(f), out);
            };
            m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
                return real(f)->pMethods->xFileControl(real(f), op, arg);
            };
            m.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
            m.xDeviceCharacteristics
                = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); };
            m.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
                return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
            };
            m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
                return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
            };
            m.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
            m.xShmUnmap
                = [](sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); };
            m.xFetch = [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
                return real(f)->pMethods->xFetch(real(f), at, n, out);
            };
            m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 at, void* p) {
                return real(f)->pMethods->xUnfetch(real(f), at, p);
            };
            return m;
        }();
        return table;
    }

    WalSyncFault() = default;

    sqlite3_vfs* m_real = nullptr;
    sqlite3_vfs m_vfs {};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Next m_next = Next::Pass;
    bool m_holding = false;
    bool m_released = false;
};

} // namespace qlm::test_support
