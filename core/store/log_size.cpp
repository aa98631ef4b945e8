#include "core/store/store.hpp"

#include "core/store/access.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace qlm::store {

namespace {

constexpr std::int64_t LOG_HEADER_BYTES = 32;
constexpr std::int64_t FRAME_HEADER_BYTES = 24;
// The transaction that passes the checkpoint mark still goes into the log before it starts over.
constexpr std::int64_t PAGES_PAST_THE_MARK = 64;
// Zeros written under the lock at a time, so that a commit waits for one step at the most.
constexpr std::size_t ZEROS_STEP = 256 * 1024;

Result<std::int64_t> pragma_number(sqlite::Connection& connection, char const* sql)
{
    auto statement = QLM_TRY(connection.prepare(sql));
    QLM_TRY(statement.step());
    return statement.integer(0);
}

class LogFile {
public:
    explicit LogFile(char const* path)
        : m_fd(::open(path, O_WRONLY | O_CLOEXEC))
    {
    }
    LogFile(LogFile const&) = delete;
    LogFile& operator=(LogFile const&) = delete;
    ~LogFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

Result<> presize_log(Store const& store)
{
    std::string path;
    std::int64_t target = 0;
    {
        detail::Locked locked(store);
        auto& connection = locked.connection();
        auto page = QLM_TRY(pragma_number(connection, "PRAGMA page_size"));
        auto mark = QLM_TRY(pragma_number(connection, "PRAGMA wal_autocheckpoint"));
        if (mark <= 0)
            return {};
        target = LOG_HEADER_BYTES + (mark + PAGES_PAST_THE_MARK) * (FRAME_HEADER_BYTES + page);
        char const* database = sqlite3_db_filename(connection.handle(), "main");
        char const* log = database ? sqlite3_filename_wal(database) : nullptr;
        if (!log || !*log)
            return {};
        path = log;
    }
    LogFile file(path.c_str());
    // SQLite makes the log with its first transaction; until then there is nothing to size.
    if (file.fd() < 0)
        return errno == ENOENT ? Result<>() : fail(Error::from_errno(errno, "opening " + path));

    // Most starts find the log sized already, and make no zeros for it.
    if (struct stat status {}; ::fstat(file.fd(), &status) == 0 && status.st_size >= target)
        return {};

    // Zeros after the log's last frame are not frames: a recovery stops at the first of them, and
    // new frames overwrite them. Each step holds the log's write lock, which every connection of
    // every program takes before it appends, and looks at the length again under it, so it never
    // writes where a commit has just written; the transaction is left without a change.
    std::string const zeros(ZEROS_STEP, '\0');
    bool grown = false;
    while (true) {
        detail::Locked locked(store);
        auto const holding = QLM_TRY(sqlite::Transaction::begin(locked.connection()));
        struct stat status { };
        if (::fstat(file.fd(), &status) != 0)
            return fail(Error::from_errno(errno, "looking at " + path));
        if (status.st_size >= target)
            break;
        auto const length = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(zeros.size()), target - status.st_size));
        auto const written = ::pwrite(file.fd(), zeros.data(), length, status.st_size);
        if (written < 0)
            return fail(Error::from_errno(errno, "writing " + path));
        grown = true;
    }
    if (grown && ::fdatasync(file.fd()) != 0)
        return fail(Error::from_errno(errno, "writing " + path));
    return {};
}

} // namespace qlm::store
