#include "core/trash/trash.hpp"

#include "core/fs/fs.hpp"
#include "core/skills/skills.hpp"
#include "core/trash/walk.hpp"

#include <fmt/format.h>

#include <system_error>

namespace qlm::trash {

namespace stdfs = std::filesystem;

namespace {

// Removes the files of the tree written at or before ts, then the folders left empty.
void remove_older_files(stdfs::path const& top, std::int64_t ts)
{
    if (!detail::exists(top))
        return;
    auto const entries = detail::walk(top);
    for (auto const& entry : entries) {
        if (!entry.is_file || detail::file_millis(entry.path) > ts)
            continue;
        std::error_code error;
        stdfs::remove(entry.path, error);
    }
    detail::remove_folders(entries);
}

void apply(stdfs::path const& root, Tomb const& tomb)
{
    auto const source = detail::join(root, tomb.path);
    if (!source)
        return;
    // What is moved out of an agent's folder or the shared skills is moved under their locks, as
    // every other writer of them writes.
    std::optional<fs::FileLock> names;
    std::optional<fs::FileLock> agent;
    if (tomb.path.starts_with("skills/"))
        names.emplace(skills::lock_shared_skills(root));
    if (auto const slug = detail::agent_slug_of(tomb.path)) {
        auto const folder = detail::join(root, "agents/" + *slug);
        if (!folder)
            return;
        agent.emplace(agents::lock_agent(*folder));
    }
    if (tomb.state == "deleted" && tomb.trash) {
        // A file that cannot be moved into the Trash stays where it is; housekeeping goes on with the rest.
        if (auto target = detail::join(root, fmt::format("trash/{}/files/{}", *tomb.trash, tomb.path)))
            [[maybe_unused]]
            auto moved = move_tree(*source, *target, tomb.ts);
    } else if (tomb.state == "moved" || tomb.state == "purged") {
        remove_older_files(*source, tomb.ts);
    }
}

} // namespace

void housekeep(stdfs::path const& root)
{
    auto lock = lock_account(root);
    auto const tombs = read_tombstone_files(root);
    auto const deciding = records::deciding_tombs(tombs);
    for (auto const& [path, tomb] : deciding)
        apply(root, tomb);
    auto const now = now_millis();
    auto const deleted = records::deleted_paths(deciding);
    for (auto const& item : detail::list_items_under(root, {deleted.begin(), deleted.end()}))
        // An item that cannot be purged now stays, and is still expired at the next housekeeping.
        if (records::item_expired(item, now)) [[maybe_unused]]
            auto purged = purge_item(root, item.id);
    for (auto const& tomb : tombs) {
        if (!records::tomb_expired(tomb, now))
            continue;
        if (auto file = detail::join(root, fmt::format("tombstones/{}.json", tomb.id))) {
            std::error_code error;
            stdfs::remove(*file, error);
        }
    }
}

} // namespace qlm::trash
