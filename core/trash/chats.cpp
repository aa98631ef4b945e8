/*
 * Puts one chat into a trash item of its own. The session row and messages are written to a JSON
 * file, the chat's files are moved beside it, item.json follows, and only then is the chat deleted
 * from the store, so a failure on the way leaves its row and messages there.
 */
#include "core/trash/trash.hpp"

#include "core/base/ids.hpp"
#include "core/base/time.hpp"
#include "core/codec/codec.hpp"
#include "core/engine/chat_marks.hpp"
#include "core/fs/fs.hpp"
#include "core/store/store.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace qlm::trash {

Result<records::Item> trash_chat(engine::Engine const& engine, records::StoreSession const& chat)
{
    records::Item item {
        .id = ids::new_uuid_v4(),
        .kind = "chat",
        .name = chat.title,
        .agent = chat.agent,
        .project = chat.project,
        .deleted_at = records::trash_millis(time::now()),
        .summary = fmt::format("The chat \"{}\" was deleted.", chat.title),
        .folders = {},
        .chats = {chat.id},
    };
    auto const folder = engine.paths.account_dir / "trash" / item.id;
    std::string const ids[] = {chat.id};
    // Read afresh by id, so a chat that has gone since the caller looked it up is refused before
    // anything is written.
    auto rows = QLM_TRY(store::export_session(engine.store, ids));
    if (rows.empty())
        return fail("no such chat");
    records::KeptChat kept {
        .session = rows.front(), .messages = QLM_TRY(store::export_messages(engine.store, ids))};
    std::string kept_text;
    codec::append_json(kept_text, kept);
    QLM_TRY(fs::create_folders(folder / "chats"));
    QLM_TRY(fs::write_file_atomic(folder / "chats" / (chat.id + ".json"), kept_text));
    if (auto chat_folder = engine::chat_folder(engine, chat.id)) {
        std::error_code error;
        auto const files = *chat_folder / "files";
        // A chat without a files folder is normal and simply skips the move.
        if (std::filesystem::is_directory(files, error)) {
            QLM_TRY(fs::create_folders(folder / "chat-files"));
            std::filesystem::rename(files, folder / "chat-files" / chat.id, error);
            if (error)
                return fail(error.message());
        }
    }
    std::string item_text;
    codec::append_json(item_text, item);
    // The listing passes over a folder without a readable item.json, so it is written once the
    // contents are in place.
    QLM_TRY(fs::write_file_atomic(folder / "item.json", item_text));
    QLM_TRY(store::delete_session(engine.store, chat.id));
    return item;
}

} // namespace qlm::trash
