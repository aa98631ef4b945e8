/*
 * Checks chat ids, builds the path of a chat's files folder, cleans file names and works out MIME
 * types. files_dir lets an id into a path only after is_chat_id accepts it. Types come from known
 * leading bytes (mime_from_bytes) or from the extension (mime_for); sniff_mime tries the first,
 * then the second, while list_files goes by the name alone and opens no file. looks_binary judges
 * content whatever its type.
 */
#include "core/attachments/attachments.hpp"

#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/util/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace qlm::attachments {

namespace {

// The extension is written in lower case and without its dot, because mime_for compares it exactly
// with a lower-cased one.
struct MimeEntry {
    std::string_view extension;
    std::string_view mime;
};

// The common extensions; anything else is "application/octet-stream".
constexpr MimeEntry MIME_TABLE[] = {
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"c", "text/x-c"},
    {"cpp", "text/x-c++"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docm", "application/vnd.ms-word.document.macroenabled.12"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eml", "message/rfc822"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"h", "text/x-c"},
    {"heic", "image/heic"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"ini", "text/plain"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"log", "text/plain"},
    {"m4a", "audio/mp4"},
    {"md", "text/markdown"},
    {"mjs", "application/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"py", "text/x-python"},
    {"rar", "application/vnd.rar"},
    {"rs", "text/x-rust"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "application/toml"},
    {"ts", "video/mp2t"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml"},
    {"yaml", "application/x-yaml"},
    {"yml", "application/x-yaml"},
    {"zip", "application/zip"},
};

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    // The cast to unsigned char matters: std::tolower is undefined for the negative values that
    // bytes above 127 have where char is signed.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

// Neither "." nor a slash passes, so an accepted id is one plain path component and ".." is
// refused.
bool is_chat_id(std::string_view id)
{
    if (id.empty() || id.size() > 64)
        return false;
    return std::ranges::all_of(
        id, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
}

Result<std::filesystem::path> files_dir(std::filesystem::path const& account_dir, std::string_view session_id)
{
    if (!is_chat_id(session_id))
        return failf(ErrorKind::InvalidInput, "not a chat id: {}", session_id);
    return account_dir / "sessions" / std::string(session_id) / "files";
}

// For example, "C:\docs\..plan.pdf " becomes "..plan.pdf " after the last backslash, "..plan.pdf"
// once trimmed, and "plan.pdf" without its leading full stops.
std::string safe_file_name(std::string_view name)
{
    auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    std::string kept;
    for (char c : name)
        if (c != '\0' && c != '\n' && c != '\r')
            kept += c;
    // Trimming comes before the full stops are removed, so that " .env" also loses its dot and
    // becomes "env".
    std::string out(text::trim(kept));
    auto dots = out.find_first_not_of('.');
    // A name of full stops alone, such as "..", has no other character to find and is erased
    // whole, which leads to "file".
    out.erase(0, dots == std::string::npos ? out.size() : dots);
    return out.empty() ? "file" : out;
}

std::string mime_for(std::string_view name)
{
    constexpr std::string_view UNKNOWN = "application/octet-stream";
    if (!text::is_valid_utf8(name))
        return std::string(UNKNOWN);
    auto slash = name.find_last_of('/');
    if (slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    auto dot = name.rfind('.');
    // A dot at the start marks a hidden file, not an extension, so ".html" is unknown. In ".." the
    // last dot is at 1, which is why it is named separately.
    if (dot == std::string_view::npos || dot == 0 || name == "..")
        return std::string(UNKNOWN);
    // Only the part after the last dot counts: "a.tar.GZ" gives "gz". A name ending in a dot gives
    // an empty extension, which matches no entry.
    auto extension = ascii_lower(name.substr(dot + 1));
    for (auto const& entry : MIME_TABLE)
        if (entry.extension == extension)
            return std::string(entry.mime);
    return std::string(UNKNOWN);
}

std::optional<std::string> mime_from_bytes(std::string_view bytes)
{
    // Three bytes is the length of the shortest signature below, the JPEG one.
    if (bytes.size() < 3)
        return std::nullopt;
    if (bytes.starts_with("\x89PNG\r\n\x1a\n"))
        return "image/png";
    if (bytes.starts_with("\xFF\xD8\xFF"))
        return "image/jpeg";
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a"))
        return "image/gif";
    // Bytes 4 to 7 hold the RIFF size, which varies, so they are skipped. The length test must
    // come first, since substr(8, 4) throws on fewer than 8 bytes.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP")
        return "image/webp";
    if (bytes.starts_with("%PDF-"))
        return "application/pdf";
    return std::nullopt;
}

std::string sniff_mime(std::filesystem::path const& path)
{
    char head[16];
    std::size_t got = 0;
    // Non-blocking, and only regular files are read: a FIFO or a device gives no bytes.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        struct stat info { };
        // Asked of the open descriptor rather than the path, so the file checked is the very file
        // read.
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            auto n = ::read(fd, head, sizeof head);
            got = n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        ::close(fd);
    }
    // A file that could not be opened or read leaves `got` at 0; the empty view matches no
    // signature and the name decides.
    if (auto mime = mime_from_bytes(std::string_view(head, got)))
        return *mime;
    return mime_for(path.string());
}

bool looks_binary(std::string_view bytes)
{
    // The cut can split the last character, which then counts as a replacement; the one-in-twenty
    // allowance absorbs that in a long text.
    auto sample = bytes.substr(0, 8192);
    if (sample.find('\0') != std::string_view::npos)
        return true;
    auto decoded = text::to_valid_utf8(sample);
    std::size_t chars = 0;
    std::size_t replaced = 0;
    for (char32_t c : text::scalars(decoded)) {
        ++chars;
        if (c == U'\uFFFD')
            ++replaced;
    }
    // Multiplied out to avoid a division. With 1,000 characters, 50 replacements give 1000 > 1000
    // and pass as text, while 51 give 1020 and count as binary. An empty sample is not binary.
    return 20 * replaced > std::max<std::size_t>(chars, 1);
}

std::vector<records::AttachmentInfo> list_files(
    std::filesystem::path const& account_dir, std::string_view session_id)
{
    std::vector<records::AttachmentInfo> files;
    auto folder = files_dir(account_dir, session_id);
    if (!folder)
        return files;
    std::error_code code;
    // Opening and stepping both report through `code` instead of throwing; an error midway ends
    // the loop and keeps the files found so far.
    for (auto it = std::filesystem::directory_iterator(*folder, code);
         !code && it != std::filesystem::directory_iterator(); it.increment(code)) {
        std::error_code entry_code;
        // is_regular_file follows links, so a link to a plain file passes it and has to be ruled
        // out by is_symlink.
        if (!it->is_regular_file(entry_code) || it->is_symlink(entry_code))
            continue;
        auto size = it->file_size(entry_code);
        // A file removed since it was listed has no size any more and is left out.
        if (entry_code)
            continue;
        // A file name on disk may be any bytes; the listed name is made valid UTF-8, so for such a
        // file it differs from the one on disk.
        auto name = text::to_valid_utf8(it->path().filename().native());
        files.push_back({name, size, mime_for(name)});
    }
    // Directory order is unspecified, hence the sort. It compares bytes, so "B.txt" comes before
    // "a.txt".
    std::ranges::stable_sort(files, {}, &records::AttachmentInfo::name);
    return files;
}

} // namespace qlm::attachments
