/*
 * Lists folder trees without following links and supplies the small path helpers that the trash
 * code builds on. A caller walks a tree once, works on the files it lists, then hands the same
 * entries to the folder removal, which needs them deepest first. Most file system errors are
 * absorbed here and turned into a shorter list or a default value; the containment join is the one
 * helper that returns a failure.
 */
#include "core/trash/walk.hpp"

#include "core/fs/fs.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <system_error>

namespace qlm::trash::detail {

namespace stdfs = std::filesystem;

std::vector<WalkEntry> walk(stdfs::path const& top)
{
    std::vector<WalkEntry> entries;
    std::error_code error;
    // The status of the path itself, not of what it points to: a link to a folder gives an empty
    // list.
    auto const status = stdfs::symlink_status(top, error);
    if (error || !stdfs::is_directory(status))
        return entries;
    entries.push_back({top, true, false});
    for (stdfs::recursive_directory_iterator it(top, stdfs::directory_options::skip_permission_denied, error),
         end;
         !error && it != end; it.increment(error)) {
        // The kind comes from the listing itself where the file system gives it, without a stat.
        std::error_code entry_error;
        // Links are sorted out first because is_directory and is_regular_file follow them. A link
        // is still listed, with both flags false.
        bool const link = it->is_symlink(entry_error);
        if (entry_error)
            continue;
        bool const folder = !link && it->is_directory(entry_error);
        bool const file = !link && !folder && it->is_regular_file(entry_error);
        if (entry_error)
            continue;
        entries.push_back({it->path(), folder, file});
    }
    return entries;
}

void remove_folders(std::vector<WalkEntry> const& entries)
{
    std::vector<std::pair<std::ptrdiff_t, stdfs::path const*>> folders;
    for (auto const& entry : entries)
        if (entry.is_folder)
            folders.emplace_back(std::distance(entry.path.begin(), entry.path.end()), &entry.path);
    // Deepest first: with /a, /a/b and /a/b/c, the component counts 2, 3 and 4 give the order c,
    // b, a, and each removal may empty the next folder.
    std::ranges::stable_sort(folders, std::greater {}, &std::pair<std::ptrdiff_t, stdfs::path const*>::first);
    for (auto const& [depth, path] : folders) {
        std::error_code error;
        // A folder that still holds something fails to be removed, and that is what keeps files
        // left in the tree.
        stdfs::remove(*path, error);
    }
}

std::int64_t file_millis(stdfs::path const& path)
{
    std::error_code error;
    auto const written = stdfs::last_write_time(path, error);
    // The 0 makes a file of unknown age count as old: move_tree skips only times above its
    // cut-off.
    if (error)
        return 0;
    auto const millis
        = std::chrono::floor<std::chrono::milliseconds>(std::chrono::file_clock::to_sys(written))
              .time_since_epoch()
              .count();
    return millis < 0 ? 0 : millis;
}

Result<stdfs::path> join(stdfs::path const& root, std::string_view relative)
{
    return fs::contained_path(root, relative);
}

bool exists(stdfs::path const& path)
{
    std::error_code error;
    // The link itself is asked about, so a link whose target is gone still occupies its name.
    return stdfs::exists(stdfs::symlink_status(path, error));
}

std::optional<std::string> agent_slug_of(std::string_view path)
{
    if (!path.starts_with("agents/"))
        return std::nullopt;
    // Skips the 7 characters of "agents/". Both "agents/max" and "agents/max/notes" give "max",
    // since a find without a hit leaves the whole rest.
    auto const rest = path.substr(7);
    auto slug = rest.substr(0, rest.find('/'));
    if (slug.empty())
        return std::nullopt;
    return std::string(slug);
}

} // namespace qlm::trash::detail
