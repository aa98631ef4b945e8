/*
 * Lists, purges and restores the items in an account's trash folder. An item is listed only while
 * its item.json reads, it passes the soundness check and no tombstone marks its trash path as
 * gone, so a purge both removes the folder and writes a tombstone. A restore brings the folders
 * back before the chats, since a chat whose own agent no longer loads is given to the agent that
 * came back. The item is purged last. Purging and restoring run under the account lock, while the
 * listing takes no lock itself.
 */
#include "core/trash/trash.hpp"

#include "core/base/ids.hpp"
#include "core/fs/fs.hpp"
#include "core/skills/skills.hpp"
#include "core/store/store.hpp"
#include "core/trash/walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

namespace qlm::trash {

namespace stdfs = std::filesystem;

namespace {

constexpr std::int64_t DAY_MS = 86'400'000;
// Used only for the days_left that is shown. Housekeeping asks records::item_expired when to
// purge, so a change here has to be matched there.
constexpr std::int64_t KEPT_DAYS = 30;

bool is_item_id(std::string_view id)
{
    return is_uuid(id);
}

// The caller holds the account lock. A folder that is already gone is no error and still gets its
// tombstone, so purging the same id again succeeds. When the removal fails, no tombstone is
// written.
Result<> purge_locked(stdfs::path const& root, std::string_view id)
{
    // The id becomes part of a path handed to remove_all, so anything but a uuid is turned away
    // before the path is built.
    if (!is_item_id(id))
        return fail(NOT_A_TRASH_ITEM);
    auto const folder = root / "trash" / id;
    if (detail::exists(folder)) {
        std::error_code error;
        stdfs::remove_all(folder, error);
        if (error)
            return fail(fmt::format("could not remove {}: {}", folder.string(), error.message()));
    }
    return write_tombstone(root,
        Tomb {.id = records::purge_tomb_id(id),
            .path = fmt::format("trash/{}", id),
            .state = "purged",
            .ts = now_millis(),
            .trash = std::nullopt});
}

// Fails when item.json is missing or does not parse. The listing passes over such a folder, while
// a restore gives the error back.
Result<Item> read_item(stdfs::path const& folder)
{
    auto const text = QLM_TRY(fs::read_file(folder / "item.json"));
    return records::item_from_json(text);
}

// The locks a folder coming back at `target` needs: the names' lock of what it is made in (the
// agents or the shared skills), then the lock of the agent it is or belongs to.
struct RestoreLocks {
    // Declared before the agent's lock and therefore released after it, as members are destroyed
    // in reverse order.
    std::optional<fs::FileLock> names;
    std::optional<fs::FileLock> agent;
};

// Fills in the names' lock only. Which agent to lock is known once a free name has been found
// under it, so restore_folder adds that lock later. A path under neither prefix gets no names'
// lock.
RestoreLocks restore_locks(config::DataPaths const& paths, std::string_view path)
{
    RestoreLocks locks;
    if (path.starts_with("agents/"))
        locks.names.emplace(agents::lock_names(paths));
    else if (path.starts_with("skills/"))
        locks.names.emplace(skills::lock_shared_skills(paths.account_dir));
    return locks;
}

// Moves one folder of the item back; gives the slug an agent's folder came back under. The name it
// comes back under is found and taken in one step, under the lock of the names it joins.
Result<std::optional<std::string>> restore_folder(
    config::DataPaths const& paths, Item const& item, std::string const& path)
{
    auto const& root = paths.account_dir;
    auto locks = restore_locks(paths, path);
    std::string target = path;
    std::optional<std::string> agent_slug;
    if (item.kind == "agent" && path.starts_with("agents/")) {
        // The agent's folder is placed by the item's agent slug rather than by its old path, and
        // the slug found here is returned so that the item's chats can follow it.
        agent_slug = unique_name(root / "agents", item.agent);
        target = fmt::format("agents/{}", *agent_slug);
    } else if (detail::exists(QLM_TRY(detail::join(root, path)))) {
        auto const slash = path.rfind('/');
        auto const parent = path.substr(0, slash);
        target = fmt::format(
            "{}/{}", parent, unique_name(QLM_TRY(detail::join(root, parent)), path.substr(slash + 1)));
    }
    auto const to = QLM_TRY(detail::join(root, target));
    // Worked out from the target, not the old path, so an agent returning under a new slug is
    // locked under that slug.
    if (auto const slug = detail::agent_slug_of(target))
        locks.agent.emplace(agents::lock_agent(QLM_TRY(detail::join(root, "agents/" + *slug))));
    QLM_TRY(fs::create_folders(to.parent_path()));
    auto const from = QLM_TRY(detail::join(root, fmt::format("trash/{}/files/{}", item.id, path)));
    if (detail::exists(from)) {
        if (auto moved = fs::move_entry(from, to); !moved)
            return fail(fmt::format("could not move {} back: {}", path, moved.error().message()));
        // Housekeeping removes or moves files by comparing their times with a tombstone's, so what
        // comes back must not keep times from before its deletion.
        touch_tree(to);
    }
    // Names the path the folder was deleted from even if it came back elsewhere, because it is the
    // deletion of that path it answers.
    QLM_TRY(write_tombstone(root,
        Tomb {.id = ids::new_uuid_v4(),
            .path = path,
            .state = "restored",
            .ts = now_millis(),
            .trash = std::nullopt}));
    return agent_slug;
}

// Gives false when the kept chat is missing or does not parse, so one bad chat does not stop the
// rest. A failure of the store is an error and ends the whole restore.
Result<bool> restore_chat(engine::Engine const& engine, stdfs::path const& item_folder,
    std::string const& chat_id, std::string const& restore_agent)
{
    auto const text = fs::read_file(item_folder / "chats" / (chat_id + ".json"));
    if (!text)
        return false;
    auto kept = records::kept_chat_from_json(*text);
    if (!kept)
        return false;
    auto session = std::move(kept->session);
    session.id = ids::new_uuid_v4();
    session.updated_at = store::time_text(time::now());
    // The fallback can be an empty slug when the account has no agents left.
    if (!agents::load_spec(engine.paths, session.agent))
        session.agent = restore_agent;
    // The messages must carry the new session id, or they would not belong to the chat written
    // with them in the batch below.
    for (auto& message : kept->messages) {
        message.session_id = session.id;
        message.id = ids::new_uuid_v4();
    }
    records::SessionRow const sessions[] = {session};
    // Listed from its commit on, the chat is held until its files are back: an upload meanwhile
    // waits for them rather than make a folder they then cannot move into.
    auto const held = store::lock_chat(engine.store, session.id);
    QLM_TRY(store::apply_sync_batch(engine.store, sessions, kept->messages, {}));
    auto const root = engine.paths.account_dir;
    auto const files = item_folder / "chat-files" / chat_id;
    // The files are stored under the old chat id and move to a folder named by the new one. A
    // failure here is not passed on, as the chat itself is already in the store.
    if (detail::exists(files)) {
        if (auto target = detail::join(root, "sessions/" + session.id)) {
            if (fs::create_folders(target->parent_path()) && fs::move_entry(files, *target))
                touch_tree(*target);
        }
    }
    return true;
}

} // namespace

std::vector<Tomb> read_tombstone_files(stdfs::path const& root)
{
    auto tombs = records::read_tomb_folder(root / "tombstones");
    // What another computer sent that reaches beyond the trash's places counts for nothing.
    std::erase_if(tombs, [](Tomb const& tomb) { return !is_sound_tomb(tomb); });
    // Oldest first; tombstones with equal times keep the order they were read in.
    std::ranges::stable_sort(tombs, {}, &Tomb::ts);
    return tombs;
}

std::vector<std::pair<std::string, std::int64_t>> read_tombstones(stdfs::path const& root)
{
    auto const deleted = records::deleted_paths(records::deciding_tombs(read_tombstone_files(root)));
    return {deleted.begin(), deleted.end()};
}

// The character after the covered path has to be a slash: "agents/a" covers "agents/a" and
// "agents/a/x" but not "agents/ab". A time equal to the tombstone's is still covered.
bool is_under_any(
    std::string_view path, std::int64_t time, std::vector<std::pair<std::string, std::int64_t>> const& pairs)
{
    return std::ranges::any_of(pairs, [&](auto const& pair) {
        auto const& [covered, ts] = pair;
        bool const under = path == covered
            || (path.starts_with(covered) && path.size() > covered.size() && path[covered.size()] == '/');
        return under && time <= ts;
    });
}

std::vector<Item> list_items(stdfs::path const& root)
{
    return detail::list_items_under(root, read_tombstones(root));
}

std::vector<Item> detail::list_items_under(
    stdfs::path const& root, std::vector<std::pair<std::string, std::int64_t>> const& tombstones)
{
    std::set<std::string> purged;
    // A purged item is recorded as "trash/" and its id. Cutting those 6 characters leaves the bare
    // id that is compared below.
    for (auto const& [path, ts] : tombstones)
        if (path.starts_with("trash/"))
            purged.insert(path.substr(6));
    std::vector<Item> items;
    std::error_code error;
    // Errors go into the code instead of being thrown, so a trash folder that does not exist gives
    // an empty list.
    for (stdfs::directory_iterator it(root / "trash", error), end; !error && it != end; it.increment(error)) {
        auto const name = it->path().filename().string();
        auto item = read_item(it->path());
        // The folder's name is passed along because the soundness check weighs the item against
        // the name it was found under.
        if (!item || !is_sound_item(*item, name) || purged.contains(item->id))
            continue;
        items.push_back(std::move(*item));
    }
    std::ranges::stable_sort(items, std::greater {}, &Item::deleted_at);
    return items;
}

json::Value trash_entries(std::vector<Item> const& items, std::int64_t now_ms)
{
    json::Array entries;
    for (auto const& item : items) {
        // Only whole days count: deleted 216,000,000 ms ago, 216,000,000 / 86,400,000 gives 2, so
        // 28 days are left. A deletion time one day ahead gives 31, and one more than 30 days back
        // is raised to 0 at the end.
        std::int64_t elapsed = 0;
        std::int64_t days_left = 0;
        // Times from another computer may be anything; a difference that overflows is as far off as can be.
        if (__builtin_sub_overflow(now_ms, item.deleted_at, &elapsed))
            days_left = now_ms < item.deleted_at ? std::numeric_limits<std::int64_t>::max() : 0;
        else if (__builtin_sub_overflow(KEPT_DAYS, elapsed / DAY_MS, &days_left))
            days_left = std::numeric_limits<std::int64_t>::max();
        entries.push_back(json::Object {
            {"id", item.id},
            {"kind", item.kind},
            {"name", item.name},
            {"summary", item.summary},
            {"deleted_at", item.deleted_at},
            {"days_left", std::max<std::int64_t>(days_left, 0)},
            {"chats", static_cast<std::uint64_t>(item.chats.size())},
        });
    }
    return json::Value(std::move(entries));
}

Result<> purge_item(stdfs::path const& root, std::string_view id)
{
    auto lock = lock_account(root);
    return purge_locked(root, id);
}

Result<std::string> restore_item(engine::Engine const& engine, std::string_view id)
{
    auto const root = engine.paths.account_dir;
    auto lock = lock_account(root);
    if (!is_item_id(id))
        return fail(NOT_A_TRASH_ITEM);
    auto const folder = root / "trash" / id;
    auto const item = QLM_TRY(read_item(folder));
    if (!is_sound_item(item, id))
        return fail(NOT_A_TRASH_ITEM);
    // Starts as the agent the item came from and becomes the new slug if that agent's folder is
    // brought back under another name.
    std::string restore_agent = item.agent;
    for (auto const& path : item.folders)
        if (auto slug = QLM_TRY(restore_folder(engine.paths, item, path)))
            restore_agent = std::move(*slug);
    // When that agent does not load either, the first one listed takes the chats.
    if (!agents::load_spec(engine.paths, restore_agent)) {
        auto const agents = QLM_TRY(agents::list_agents(engine.paths));
        restore_agent = agents.empty() ? std::string() : agents.front().slug;
    }
    std::size_t restored = 0;
    for (auto const& chat_id : item.chats)
        if (QLM_TRY(restore_chat(engine, folder, chat_id, restore_agent)))
            ++restored;
    // The chats and files are read from the item's folder up to this point. An error before it
    // leaves the item in the trash.
    QLM_TRY(purge_locked(root, id));
    if (restored == 0)
        return fmt::format("{} is back.", item.name);
    return fmt::format("{} is back, with {} chat{}.", item.name, restored, restored == 1 ? "" : "s");
}

} // namespace qlm::trash
