#include "core/store/store.hpp"

#include "core/base/text.hpp"
#include "core/store/access.hpp"

#include <sqlite3.h>

#include <thread>

namespace qlm::store {
namespace {

constexpr int PAGES_PER_STEP = 64;
constexpr auto PAUSE = std::chrono::milliseconds(5);

} // namespace

Result<> backup_to(Store const& store, std::filesystem::path const& target)
{
    std::string const& file_name = target.native();
    if (file_name.find('\0') != std::string::npos || !text::is_valid_utf8(file_name))
        return fail("the backup path is not valid UTF-8 text", ErrorKind::InvalidInput);

    detail::Locked locked(store);
    auto copy = QLM_TRY(sqlite::Connection::open(file_name));
    sqlite3_backup* backup = sqlite3_backup_init(copy.handle(), "main", locked.connection().handle(), "main");
    if (!backup)
        return fail(sqlite::error_of(copy.handle(), sqlite3_errcode(copy.handle())));
    int code = SQLITE_OK;
    for (;;) {
        code = sqlite3_backup_step(backup, PAGES_PER_STEP);
        if (code == SQLITE_DONE)
            break;
        int primary = code & 0xff;
        if (primary != SQLITE_OK && primary != SQLITE_BUSY && primary != SQLITE_LOCKED)
            break;
        std::this_thread::sleep_for(PAUSE);
    }
    // The step's failure is kept on the target connection once the backup is finished.
    int finished = sqlite3_backup_finish(backup);
    if (code != SQLITE_DONE)
        return fail(sqlite::error_of(copy.handle(), code));
    if (finished != SQLITE_OK)
        return fail(sqlite::error_of(copy.handle(), finished));
    return {};
}

} // namespace qlm::store
