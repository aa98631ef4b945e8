/*
 * Saves attachments in a chat's files folder while the chat's lock is held. The save_file that
 * takes a store checks the id and the name, gets the folder from ChatFolder::hold and passes it to
 * the save_file that writes.
 */
#include "core/attachments/chat_folder.hpp"

#include "core/attachments/attachments.hpp"
#include "core/fs/fs.hpp"
#include "core/util/paths.hpp"

namespace qlm::attachments {

Result<records::AttachmentInfo> save_file(store::Store const& store, std::filesystem::path const& account_dir,
    std::string_view session_id, std::string_view name, std::string_view bytes)
{
    // Called only for its check of the id; the path is not used.
    QLM_TRY(files_dir(account_dir, session_id));
    // Checked before the safe name drops a line break from it.
    QLM_TRY(fs::check_new_name(name));
    // Has to live until the write is done, since it carries the lock.
    auto const held = QLM_TRY(ChatFolder::hold(store, account_dir, session_id));
    return save_file(held, name, bytes);
}

Result<records::AttachmentInfo> save_file(
    ChatFolder const& folder, std::string_view name, std::string_view bytes)
{
    QLM_TRY(fs::check_new_name(name));
    auto const files = folder.files();
    QLM_TRY(fs::create_folders(files));
    auto safe = safe_file_name(name);
    auto path = QLM_TRY(fs::contained_path(files, safe));
    QLM_TRY(fs::replace_file(path, bytes));
    return records::AttachmentInfo {safe, bytes.size(), mime_for(safe)};
}

Result<ChatFolder> ChatFolder::hold(
    store::Store const& store, std::filesystem::path const& account_dir, std::string_view chat_id)
{
    auto files = QLM_TRY(files_dir(account_dir, chat_id));
    auto lock = store::lock_chat(store, chat_id);
    // Looked up after locking, so the answer still holds when the caller writes.
    if (!QLM_TRY(store::get_session(store, chat_id)))
        return fail(store::NO_SUCH_SESSION, ErrorKind::NotFound);
    return ChatFolder(std::move(lock), files.parent_path());
}

} // namespace qlm::attachments
