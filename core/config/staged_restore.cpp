#include "core/config/staged_restore.hpp"

#include "core/config/log_target.hpp"
#include "core/fs/fs.hpp"
#include "core/log/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace qlm::config {

namespace {

namespace stdfs = std::filesystem;

// The files beside a database that belong to its content: a new file in its place goes without them.
constexpr std::string_view DATABASE_SIDES[] = {"-wal", "-shm", "-journal"};

bool entry_exists(stdfs::path const& path)
{
    struct stat facts { };
    return ::lstat(path.c_str(), &facts) == 0;
}

bool has_mark(stdfs::path const& folder)
{
    return entry_exists(incoming_mark(folder));
}

Result<> move(stdfs::path const& from, stdfs::path const& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail(Error::from_errno(errno, fmt::format("moving {} to {}", from.string(), to.string())));
    return {};
}

Result<> remove_file(stdfs::path const& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(Error::from_errno(errno, fmt::format("removing {}", path.string())));
    return {};
}

Result<> remove_tree(stdfs::path const& path)
{
    std::error_code code;
    stdfs::remove_all(path, code);
    if (code)
        return fail(Error::from_error_code(code, fmt::format("removing {}", path.string())));
    return {};
}

// Empties `folder` but for the mount points inside it, leaving each folder on the way to one.
Result<> remove_around(stdfs::path const& folder, std::vector<stdfs::path> const& mounted)
{
    std::error_code code;
    for (stdfs::directory_iterator entries(folder, code), end; !code && entries != end;
         entries.increment(code)) {
        auto const& path = entries->path();
        if (std::ranges::find(mounted, path) != mounted.end())
            continue;
        bool const leads_to_one = std::ranges::any_of(mounted, [&](stdfs::path const& point) {
            auto const [ours, theirs] = std::ranges::mismatch(path, point);
            return ours == path.end() && theirs != point.end();
        });
        if (leads_to_one && !entries->is_symlink(code) && entries->is_directory(code))
            QLM_TRY(remove_around(path, mounted));
        else
            QLM_TRY(remove_tree(path));
    }
    if (code)
        return fail(Error::from_error_code(code, fmt::format("removing {}", folder.string())));
    return {};
}

// The mount points in a folder or at it, its links resolved.
std::vector<stdfs::path> mounts_in(stdfs::path const& path)
{
    std::error_code code;
    auto const canonical = stdfs::canonical(path, code);
    return code ? std::vector<stdfs::path> {} : fs::mount_points_within(canonical);
}

void log_held_mounts(stdfs::path const& path, std::vector<stdfs::path> const& mounted)
{
    std::vector<std::string> points;
    for (auto const& point : mounted)
        points.push_back(point.string());
    log::warn(LOG_TARGET, "{} is left from a restore: it holds the mount point {}, which stays",
        path.string(), fmt::join(points, ", "));
}

// Removes a folder a restore leaves beside the account folder. What cannot go is logged and left
// where it is, and so is every mount inside it: another file system's files are not the restore's
// to remove. Whether it is all gone.
bool remove_leftover(stdfs::path const& path)
{
    if (!entry_exists(path))
        return true;
    if (auto const mounted = mounts_in(path); !mounted.empty()) {
        std::error_code code;
        auto const canonical = stdfs::canonical(path, code);
        if (!code && std::ranges::find(mounted, canonical) == mounted.end()) {
            if (auto around = remove_around(canonical, mounted); !around)
                log::warn(LOG_TARGET, "{}", around.error());
        }
        log_held_mounts(path, mounted);
        return false;
    }
    if (auto removed = remove_tree(path); !removed) {
        log::warn(LOG_TARGET, "{} is left from a restore: {}", path.string(), removed.error());
        return false;
    }
    return true;
}

// With the old folder already aside, what holds the account folder's name is at most the empty
// folder a start made there meanwhile.
Result<> remove_placeholder(stdfs::path const& path)
{
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT)
        return fail(Error::from_errno(errno, fmt::format("removing {}", path.string())));
    return {};
}

// Without a decision: the old folder goes back to the account folder's name, wherever the steps
// so far left it, and the restored folder is removed.
Result<> put_old_back(RestoreFolders const& folders)
{
    auto const parent = folders.account.parent_path();
    if (has_mark(folders.account)) {
        if (entry_exists(folders.outgoing)) {
            QLM_TRY(move(folders.account, folders.incoming));
        } else if (auto swapped = fs::exchange(folders.account, folders.incoming); !swapped) {
            if (!swapped.error().is(ErrorKind::Unsupported))
                return swapped;
            QLM_TRY(move(folders.incoming, folders.outgoing));
            QLM_TRY(fs::sync_folder(parent));
            QLM_TRY(move(folders.account, folders.incoming));
        }
        QLM_TRY(fs::sync_folder(parent));
    }
    if (entry_exists(folders.outgoing)) {
        QLM_TRY(remove_placeholder(folders.account));
        QLM_TRY(move(folders.outgoing, folders.account));
        QLM_TRY(fs::sync_folder(parent));
    }
    remove_leftover(folders.incoming);
    return fs::sync_folder(parent);
}

// The folder a link leads to, link after link. Read from the links alone, so that it holds while
// the folder itself is moved aside.
stdfs::path followed(stdfs::path path)
{
    constexpr int MOST_LINKS = 40;
    for (int links = 0; links < MOST_LINKS; ++links) {
        std::error_code not_a_link;
        auto const target = stdfs::read_symlink(path, not_a_link);
        if (not_a_link)
            break;
        path = (target.is_absolute() ? target : path.parent_path() / target).lexically_normal();
    }
    return path;
}

} // namespace

RestoreFolders restore_folders(DataPaths const& paths)
{
    std::error_code ignored;
    auto account = stdfs::absolute(paths.account_dir, ignored).lexically_normal();
    if (!account.has_filename())
        account = account.parent_path();
    // A linked account folder stays a link: the restore is built beside the folder it leads to, on
    // its file system, and takes that folder's place.
    account = followed(account);
    auto const beside = [&](std::string_view what) {
        return account.parent_path() / fmt::format(".{}.{}", account.filename().string(), what);
    };
    return RestoreFolders {.account = account,
        .incoming = beside("restore-new"),
        .outgoing = beside("restore-old"),
        .decided = beside("restore-decided")};
}

stdfs::path incoming_mark(stdfs::path const& folder)
{
    return folder / "tmp" / "restore-incoming";
}

stdfs::path incoming_database(stdfs::path const& folder)
{
    return folder / "tmp" / "restore-koltrane.db";
}

Result<> put_restore_in_place(RestoreFolders const& folders)
{
    if (has_mark(folders.account) || !has_mark(folders.incoming))
        return {};
    auto const parent = folders.account.parent_path();
    if (entry_exists(folders.outgoing)) {
        QLM_TRY(remove_placeholder(folders.account));
    } else if (entry_exists(folders.account)) {
        auto swapped = fs::exchange(folders.account, folders.incoming);
        if (swapped)
            return fs::sync_folder(parent);
        if (!swapped.error().is(ErrorKind::Unsupported))
            return swapped;
        // In two steps: for a moment no folder has the account folder's name, which the old one
        // gets back at the next start unless the decision stands.
        QLM_TRY(move(folders.account, folders.outgoing));
        QLM_TRY(fs::sync_folder(parent));
    }
    QLM_TRY(move(folders.incoming, folders.account));
    return fs::sync_folder(parent);
}

Result<> finish_restore(RestoreFolders const& folders)
{
    auto const database = incoming_database(folders.account).native();
    QLM_TRY(remove_file(database));
    for (auto const side : DATABASE_SIDES)
        QLM_TRY(remove_file(database + std::string(side)));
    bool const outgoing_gone = remove_leftover(folders.outgoing);
    bool const incoming_gone = remove_leftover(folders.incoming);
    auto const parent = folders.account.parent_path();
    QLM_TRY(fs::sync_folder(parent));
    // While a folder is left, the decision stays: each start finishes the restore again, tries the
    // folder once more, and never takes it for an old folder to go back to.
    if (!outgoing_gone || !incoming_gone)
        return {};
    QLM_TRY(remove_file(incoming_mark(folders.account)));
    QLM_TRY(remove_file(folders.decided));
    return fs::sync_folder(parent);
}

Result<> settle_restore(DataPaths const& paths, BringDatabase const& bring)
{
    auto const folders = restore_folders(paths);
    bool const under_way = entry_exists(folders.decided) || entry_exists(folders.incoming)
        || entry_exists(folders.outgoing) || has_mark(folders.account);
    if (!under_way)
        return {};
    // A restored folder in place with no old one left to go back to was past its decision too.
    bool const decided = entry_exists(folders.decided)
        || (has_mark(folders.account) && !entry_exists(folders.incoming) && !entry_exists(folders.outgoing));
    log::warn(LOG_TARGET, "a restore of {} was cut short; {} it", folders.account.string(),
        decided ? "finishing" : "undoing");
    if (!decided)
        return put_old_back(folders);
    QLM_TRY(put_restore_in_place(folders));
    if (auto const database = incoming_database(folders.account);
        has_mark(folders.account) && entry_exists(database))
        QLM_TRY(bring(database));
    return finish_restore(folders);
}

void log_restore_leftovers(DataPaths const& paths)
{
    auto const folders = restore_folders(paths);
    for (auto const& left : {folders.incoming, folders.outgoing}) {
        if (!entry_exists(left))
            continue;
        if (auto const mounted = mounts_in(left); !mounted.empty())
            log_held_mounts(left, mounted);
        else
            log::warn(LOG_TARGET, "{} is left from a restore and could not be removed", left.string());
    }
}

Result<> settle_restore(DataPaths const& paths)
{
    auto const target = database_path(paths);
    return settle_restore(paths, [&](stdfs::path const& database) -> Result<> {
        for (auto const side : DATABASE_SIDES)
            QLM_TRY(remove_file(target.native() + std::string(side)));
        QLM_TRY(move(database, target));
        return fs::sync_folder(target.parent_path());
    });
}

} // namespace qlm::config
