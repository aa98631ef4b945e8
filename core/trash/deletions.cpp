/*
 * Moves chats, shared skills and projects into the trash, and deletes a chat for good, including
 * copies held by trash items. Each operation takes the account lock first, then the narrower lock
 * of the agent, the skill names or the chat, and looks its subject up under the locks. A trash
 * item is opened before anything is moved into it. For a project the chats are dealt with one at a
 * time and the folder goes last.
 */
#include "core/trash/trash.hpp"

#include "core/attachments/attachments.hpp"
#include "core/projects/projects.hpp"
#include "core/skills/skills.hpp"
#include "core/store/store.hpp"
#include "core/trash/walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace qlm::trash {

namespace stdfs = std::filesystem;

namespace {

std::string_view plural(std::size_t count)
{
    return count == 1 ? "" : "s";
}

} // namespace

Result<Item> trash_chat(engine::Engine const& engine, std::string_view chat_id)
{
    auto const root = engine.paths.account_dir;
    auto lock = lock_account(root);
    // Held from the look-up on: the chat found is the chat kept, whatever else writes it.
    auto const held = store::lock_chat(engine.store, chat_id);
    // A failing store and a chat that does not exist are told apart: the first returns its own
    // error, the second NotFound.
    auto chat = QLM_TRY(store::get_session(engine.store, chat_id));
    if (!chat)
        return fail(NO_SUCH_CHAT, ErrorKind::NotFound);
    auto item = QLM_TRY(new_item(root, "chat", chat->title, chat->agent, chat->project,
        fmt::format("The chat \"{}\" was deleted.", chat->title)));
    if (auto kept = keep_chat(engine, item, chat->id); !kept) {
        // An item that never got the chat would restore nothing under the chat's name.
        if (item.item.chats.empty()) {
            // An error while clearing up is dropped so that the caller gets the one that made
            // keeping the chat fail.
            std::error_code ignored;
            stdfs::remove_all(item.folder, ignored);
        }
        return fail(std::move(kept).error());
    }
    return item.item;
}

Result<> delete_chat(engine::Engine const& engine, std::string_view chat_id)
{
    auto const root = engine.paths.account_dir;
    auto lock = lock_account(root);
    auto const held = store::lock_chat(engine.store, chat_id);
    QLM_TRY(store::delete_session(engine.store, chat_id));
    // The id is used in file paths below, so one that is not of a chat's form ends here, after the
    // store has been asked to delete it.
    if (!attachments::is_chat_id(chat_id))
        return {};
    std::string const id(chat_id);
    // Each item is a copy, as the chat is struck from its list before being written back.
    for (auto item : list_items(root)) {
        if (std::erase(item.chats, id) == 0)
            continue;
        // An item made for this chat alone has nothing left to restore, so it goes entirely.
        if (item.kind == "chat" && item.chats.empty()) {
            QLM_TRY(purge_item(root, item.id));
            continue;
        }
        // The rest of an agent's or a project's item stays restorable without the chat.
        auto const folder = root / "trash" / item.id;
        // The item stops naming the chat before the chat's files are removed. If the write fails,
        // the files are still there for the item to restore.
        QLM_TRY(write_item(folder, item));
        std::error_code ignored;
        stdfs::remove(folder / "chats" / (id + ".json"), ignored);
        stdfs::remove_all(folder / "chat-files" / id, ignored);
    }
    return {};
}

Result<Item> trash_skill(engine::Engine const& engine, std::string_view name)
{
    auto const root = engine.paths.account_dir;
    auto lock = lock_account(root);
    // Held across both the look-up and the move, so that the folder found is the folder moved.
    auto const names = skills::lock_shared_skills(root);
    auto const skills = skills::shared_skills(root);
    auto const found = std::ranges::find_if(skills, [&](auto const& skill) { return skill.name == name; });
    if (found == skills.end())
        return fail(fmt::format("There is no shared skill named {}.", name));
    // The path is built from the folder's own name, which need not be the name the skill was found
    // by.
    auto const folder_name = found->dir.filename().string();
    auto item = QLM_TRY(new_item(root, "skill", std::string(name), "", std::nullopt,
        fmt::format("The skill \"{}\" was deleted.", name)));
    QLM_TRY(move_into_trash(root, item, "skills/" + folder_name));
    return item.item;
}

// For the project "Site" of "Ada" with 2 chats deleted and 1 kept: "The project Site and 2 chats
// were deleted; 1 chat moved to Ada's other chats."
std::string project_summary(
    std::string_view project_name, std::size_t deleted, std::size_t kept, std::string_view agent_name)
{
    auto const deleted_part = deleted == 0
        ? std::string(" was deleted")
        : fmt::format(" and {} chat{} were deleted", deleted, plural(deleted));
    auto const kept_part = kept == 0
        ? std::string()
        : fmt::format("; {} chat{} moved to {}'s other chats", kept, plural(kept), agent_name);
    return fmt::format("The project {}{}{}.", project_name, deleted_part, kept_part);
}

Result<Item> trash_project(engine::Engine const& engine, std::string_view agent_slug,
    std::string_view project, std::map<std::string, bool> const& keep)
{
    auto const root = engine.paths.account_dir;
    auto lock = lock_account(root);
    auto const agent = QLM_TRY(agents::load_spec(engine.paths, agent_slug));
    // A write to the project waits for its move, and then finds no project to write to.
    auto const agent_lock = QLM_TRY(agents::lock_existing_agent(agent.dir, agent.slug));
    auto const entry = QLM_TRY(projects::load_spec(agent, project));
    auto chats = QLM_TRY(store::list_sessions(engine.store, agent.slug));
    std::erase_if(chats, [&](auto const& chat) { return chat.project != entry.slug; });

    std::size_t deleted = 0;
    std::size_t kept = 0;
    auto const summary = [&] { return project_summary(entry.spec.name, deleted, kept, agent.spec.name); };
    auto item = QLM_TRY(new_item(root, "project", entry.spec.name, agent.slug, entry.slug, summary()));
    for (auto const& chat : chats) {
        auto const held = store::lock_chat(engine.store, chat.id);
        // The chats were listed before they were locked, so one that has left the project
        // meanwhile is skipped and not counted.
        if (!QLM_TRY(detail::still_in(engine.store, chat.id, agent.slug, entry.slug)))
            continue;
        // Keeping has to be asked for: a chat that is absent from the map or marked false goes
        // into the trash.
        if (auto choice = keep.find(chat.id); choice != keep.end() && choice->second) {
            // The chat stays with its agent and only loses its project, which takes it out of
            // reach of the folder's move.
            QLM_TRY(store::move_session(engine.store, chat.id, agent.slug, std::nullopt));
            ++kept;
            continue;
        }
        ++deleted;
        item.item.summary = summary();
        QLM_TRY(keep_chat(engine, item, chat.id));
    }
    // Chats kept with the agent after the last deleted one are not yet in the text.
    item.item.summary = summary();
    QLM_TRY(move_into_trash(root, item, fmt::format("agents/{}/projects/{}", agent.slug, entry.slug)));
    return item.item;
}

} // namespace qlm::trash
