#pragma once

#include "core/base/result.hpp"
#include "core/records/attachment.hpp"
#include "core/store/store.hpp"

#include <filesystem>
#include <string_view>
#include <utility>

// The one way to write in a chat's folder (account folder / "sessions" / chat id: its files and
// participants.json). The trash moves that folder with the chat's rows while it holds the chat, so
// a file written without the chat's lock could land in a folder the chat has just left.
namespace qlm::attachments {

// A chat's folder held for writing: while it lives the chat's lock is held and the store has the
// chat, so a move to the trash, a delete or a restore of the chat comes wholly before or after.
class ChatFolder {
public:
    // Refuses a text that is no chat id; "no such session" (kind NotFound) when the store does not
    // have the chat. Makes nothing on disk.
    static Result<ChatFolder> hold(
        store::Store const& store, std::filesystem::path const& account_dir, std::string_view chat_id);

    std::string const& chat_id() const { return m_lock.chat_id(); }
    // sessions/<chat id>
    std::filesystem::path const& folder() const { return m_folder; }
    // sessions/<chat id>/files
    std::filesystem::path files() const { return m_folder / "files"; }

private:
    ChatFolder(store::ChatLock lock, std::filesystem::path folder)
        : m_lock(std::move(lock))
        , m_folder(std::move(folder))
    {
    }

    store::ChatLock m_lock;
    std::filesystem::path m_folder;
};

// save_file into a folder already held.
Result<records::AttachmentInfo> save_file(
    ChatFolder const& folder, std::string_view name, std::string_view bytes);

} // namespace qlm::attachments
