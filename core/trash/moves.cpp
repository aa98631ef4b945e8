#include "core/trash/trash.hpp"

#include "core/base/ids.hpp"
#include "core/fs/fs.hpp"
#include "core/store/store.hpp"
#include "core/trash/walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace qlm::trash {

namespace stdfs = std::filesystem;
using detail::step_done;

namespace {

Error io_error(std::string_view what, stdfs::path const& path, std::error_code const& error)
{
    return Error(fmt::format("{} {}: {}", what, path.string(), error.message()));
}

// Moves one file to its target: a copy already there wins, a rename across file systems becomes a
// copy.
Result<> move_file(stdfs::path const& file, stdfs::path const& target)
{
    std::error_code error;
    if (detail::exists(target)) {
        if (!stdfs::remove(file, error) && error)
            return fail(io_error("could not remove", file, error));
        return {};
    }
    stdfs::rename(file, target, error);
    if (!error)
        return {};
    stdfs::copy_file(file, target, error);
    if (error)
        return fail(io_error("could not copy", file, error));
    if (!stdfs::remove(file, error) && error)
        return fail(io_error("could not remove", file, error));
    return {};
}

} // namespace

Result<> move_tree(stdfs::path const& source, stdfs::path const& target, std::int64_t cut_off)
{
    if (!detail::exists(source))
        return {};
    auto const entries = detail::walk(source);
    for (auto const& entry : entries) {
        if (!entry.is_file || detail::file_millis(entry.path) > cut_off)
            continue;
        auto const relative = entry.path.lexically_relative(source);
        // A link in the target's existing folders must not lead the file out of it.
        auto const to = QLM_TRY(detail::join(target, relative.generic_string()));
        QLM_TRY(fs::create_folders(to.parent_path()));
        QLM_TRY(move_file(entry.path, to));
    }
    // Moving files takes no folder away, so the walk's folders are the tree's.
    detail::remove_folders(entries);
    return {};
}

void touch_tree(stdfs::path const& folder)
{
    auto const now = std::chrono::file_clock::now();
    for (auto const& entry : detail::walk(folder)) {
        if (!entry.is_file)
            continue;
        std::error_code error;
        stdfs::last_write_time(entry.path, now, error);
    }
}

std::string unique_name(stdfs::path const& folder, std::string_view name)
{
    if (!detail::exists(folder / name))
        return std::string(name);
    for (std::uint64_t n = 2;; ++n) {
        auto candidate = fmt::format("{}-{}", name, n);
        if (!detail::exists(folder / candidate))
            return candidate;
    }
}

Result<> write_tombstone(stdfs::path const& root, Tomb const& tomb)
{
    QLM_TRY(fs::create_folders(root / "tombstones"));
    auto const path = QLM_TRY(detail::join(root, "tombstones/" + tomb.id + ".json"));
    return fs::replace_file(path, records::tomb_to_pretty_json(tomb));
}

Result<> write_item(stdfs::path const& folder, Item const& item)
{
    return fs::replace_file(folder / "item.json", records::item_to_pretty_json(item));
}

Result<NewItem> new_item(stdfs::path const& root, std::string kind, std::string name, std::string agent,
    std::optional<std::string> project, std::string summary)
{
    NewItem made {
        .item = Item {
            .id = ids::new_uuid_v4(),
            .kind = std::move(kind),
            .name = std::move(name),
            .agent = std::move(agent),
            .project = std::move(project),
            .deleted_at = now_millis(),
            .summary = std::move(summary),
            .folders = {},
            .chats = {},
        },
        .folder = {},
    };
    made.folder = root / "trash" / made.item.id;
    QLM_TRY(fs::create_folders(made.folder));
    QLM_TRY(write_item(made.folder, made.item));
    step_done();
    return made;
}

Result<> move_into_trash(stdfs::path const& root, NewItem& item, std::string_view relative)
{
    auto const now = now_millis();
    auto const source = QLM_TRY(detail::join(root, relative));
    auto const target = QLM_TRY(detail::join(item.folder, "files/" + std::string(relative)));
    // Listed before anything moves, so that an interrupted move leaves an item that restores it.
    item.item.folders.emplace_back(relative);
    QLM_TRY(write_item(item.folder, item.item));
    step_done();
    QLM_TRY(move_tree(source, target, NO_CUT_OFF));
    step_done();
    QLM_TRY(write_tombstone(root,
        Tomb {.id = ids::new_uuid_v4(),
            .path = std::string(relative),
            .state = "deleted",
            .ts = now,
            .trash = item.item.id}));
    step_done();
    return {};
}

Result<bool> detail::still_in(store::Store const& store, std::string_view chat_id, std::string_view agent,
    std::optional<std::string_view> project)
{
    auto const chat = QLM_TRY(store::get_session(store, chat_id));
    return chat && chat->agent == agent && chat->project == project;
}

Result<> keep_chat(engine::Engine const& engine, NewItem& item, std::string_view chat_id)
{
    // The copy, the move of the chat's folder and the delete are one step against every other
    // writer of the chat: a change lands before the copy, or finds no chat after the delete.
    auto const held = store::lock_chat(engine.store, chat_id);
    std::string const ids[] = {std::string(chat_id)};
    auto sessions = QLM_TRY(store::export_session(engine.store, ids));
    if (sessions.empty())
        return fail(NO_SUCH_CHAT, ErrorKind::NotFound);
    KeptChat kept {.session = std::move(sessions.front()),
        .messages = QLM_TRY(store::export_messages(engine.store, ids))};
    auto const root = engine.paths.account_dir;
    QLM_TRY(fs::create_folders(item.folder / "chats"));
    auto const kept_path = QLM_TRY(detail::join(item.folder, "chats/" + ids[0] + ".json"));
    QLM_TRY(fs::replace_file(kept_path, records::kept_chat_to_json(kept)));
    step_done();
    // Listed before the store lets go of it: a stop in between leaves the chat in both places.
    item.item.chats.push_back(ids[0]);
    QLM_TRY(write_item(item.folder, item.item));
    step_done();
    if (auto files = detail::join(root, "sessions/" + ids[0]); files && detail::exists(*files)) {
        // The chat is already listed in the item; files that cannot be moved stay in the chat's folder.
        if (auto target = detail::join(item.folder, "chat-files/" + ids[0])) [[maybe_unused]]
            auto moved = move_tree(*files, *target, NO_CUT_OFF);
        step_done();
    }
    QLM_TRY(store::delete_session(engine.store, chat_id));
    step_done();
    return {};
}

} // namespace qlm::trash
