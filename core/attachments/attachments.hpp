#pragma once

#include "core/base/result.hpp"
#include "core/chat/chat.hpp"
#include "core/records/attachment.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qlm::store {
class Store;
}

// A chat's files folder (account folder / "sessions" / chat id / "files"), the files in it, their
// MIME types, and the model input made from the attachments of a message: text in fenced blocks,
// pictures scaled and re-encoded as JPEG, PDFs whole or as text through pdftotext. Every write in
// the folder goes through ChatFolder (chat_folder.hpp).
namespace qlm::attachments {

inline constexpr std::size_t TEXT_CUT_BYTES = 200 * 1024;
inline constexpr std::size_t EXTRACTED_TEXT_CHARS = 200'000;
inline constexpr std::uint64_t WHOLE_PDF_LIMIT = 30ull * 1024 * 1024;
inline constexpr int PICTURE_SIDE = 1568;
// Pictures larger than this are not read at all; nothing a person attaches is that big.
inline constexpr std::uint64_t PICTURE_FILE_LIMIT = 64ull * 1024 * 1024;

// Whether a text can be a chat id: 1 to 64 letters, digits, "-" and "_". Anything else never
// reaches a path.
bool is_chat_id(std::string_view id);

// The chat's files folder, for reading it; refuses a text that is no chat id. Does not touch the
// disk.
Result<std::filesystem::path> files_dir(
    std::filesystem::path const& account_dir, std::string_view session_id);

// The last part after "/" or "\", without NUL, CR and LF, trimmed, without leading full stops;
// "file" when nothing is left.
std::string safe_file_name(std::string_view name);

// Writes the bytes under the safe name (replacing a file of that name) through a temporary file,
// so a failed write leaves the old content, holding the chat's folder (ChatFolder): "no such
// session" for a chat the store does not have. A name holding a control character, or another
// that no new name may hold (`fs::check_new_name`), is refused with its sentence before anything is
// made rather than cleaned into another name: a tab, an escape or a direction mark would reach
// the chat's lists and the model's prompt as part of the name.
Result<records::AttachmentInfo> save_file(store::Store const& store, std::filesystem::path const& account_dir,
    std::string_view session_id, std::string_view name, std::string_view bytes);

// The plain files of the folder (no folders, no links), sorted by name; empty when the folder is
// missing, unreadable or the id is no chat id.
std::vector<records::AttachmentInfo> list_files(
    std::filesystem::path const& account_dir, std::string_view session_id);

std::string mime_for(std::string_view name);
std::optional<std::string> mime_from_bytes(std::string_view bytes);
// From the first 16 bytes, else from the name.
std::string sniff_mime(std::filesystem::path const& path);
// More than one character in twenty of the first 8 KiB is a replacement, or a zero byte.
bool looks_binary(std::string_view bytes);

// The picture scaled to fit 1568 × 1568, as JPEG at quality 75: ("image/jpeg", base64).
Result<std::pair<std::string, std::string>> picture_for_model(std::string_view bytes);
Error picture_error(std::string message);
Result<chat::ContentPart> image_part_from_file(std::filesystem::path const& path);

// The model parts of a message's attachments, in order. Never fails.
std::vector<chat::ContentPart> parts_for_model(std::filesystem::path const& account_dir,
    std::string_view session_id, std::vector<std::string> const& names, bool sees_pictures);

// The text of a PDF through pdftotext; none when the program is missing or fails. At most
// `max_bytes` of its output are kept.
std::optional<std::string> pdf_text(std::filesystem::path const& path, bool layout);
// The text standing for a whole-PDF part to a model that takes no documents.
std::string pdf_text_for_model(std::string_view name, std::string_view base64_data);
// Makes the providers describe PDFs with pdf_text_for_model.
void install_pdf_reader();

} // namespace qlm::attachments
