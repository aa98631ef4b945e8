/*
 * Unpacks a gzip-compressed tar archive from memory into a map of names to contents, using
 * libarchive through a library table loaded at run time. Each member passes the type, name and
 * size checks in that order before its bytes are read. Directories, links and other special
 * members are skipped and count towards no limit. The first failure ends the whole unpacking, so a
 * caller never gets part of a pack.
 */
#include "core/base/text.hpp"
#include "core/runtime/archive_library.hpp"
#include "core/uipack/uipack.hpp"

#include <memory>

namespace qlm::uipack {

namespace {

// Lets Reader free the libarchive handle on every return path of unpack_pack.
struct ReaderFree {
    void operator()(struct archive* reader) const { runtime::archive_library().archive_read_free(reader); }
};
using Reader = std::unique_ptr<struct archive, ReaderFree>;

Error reader_error(struct archive* reader)
{
    // libarchive gives null when it has recorded no error text, hence the fallback.
    char const* text = runtime::archive_library().archive_error_string(reader);
    return Error(text != nullptr ? text : "the pack could not be read", ErrorKind::Parse);
}

// Every leading "./" removed.
std::string_view member_name(std::string_view path)
{
    // Repeats, so "././app.js" becomes "app.js".
    while (path.starts_with("./"))
        path.remove_prefix(2);
    return path;
}

// Checks the name part by part between slashes. "css/a.css" passes; "/a", "a//b", "a/" and
// "a/../b" do not. Only a part that is exactly ".." is refused, so "..a" is allowed.
bool is_sound_name(std::string_view name)
{
    if (name.empty() || name.starts_with('/'))
        return false;
    std::size_t start = 0;
    while (true) {
        auto const end = name.find('/', start);
        auto const part
            = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part == "..")
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

} // namespace

Result<PackFiles> unpack_pack(std::string_view archive)
{
    auto const& library = *QLM_TRY(runtime::load_archive());
    Reader reader(library.archive_read_new());
    if (!reader)
        return fail("the pack reader could not be made");
    library.archive_read_support_filter_gzip(reader.get());
    library.archive_read_support_format_tar(reader.get());
    // libarchive reads straight from this memory without copying it, so the caller's bytes must
    // stay valid until the reader is freed.
    if (library.archive_read_open_memory(reader.get(), archive.data(), archive.size()) != ARCHIVE_OK)
        return fail(reader_error(reader.get()));

    PackFiles files;
    std::uint64_t total = 0;
    while (true) {
        struct archive_entry* entry = nullptr;
        auto const status = library.archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        // ARCHIVE_WARN still delivers a usable entry, so only worse results end the unpacking.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return fail(reader_error(reader.get()));
        // Hard links come as regular files that name another member.
        if (library.archive_entry_filetype(entry) != AE_IFREG
            || library.archive_entry_hardlink(entry) != nullptr)
            continue;
        char const* raw_path = library.archive_entry_pathname(entry);
        std::string_view const path = raw_path != nullptr ? raw_path : "";
        if (!text::is_valid_utf8(path))
            return fail("a name in the pack is not valid UTF-8", ErrorKind::Parse);
        auto const name = member_name(path);
        if (!is_sound_name(name))
            return fail(Error::format(ErrorKind::InvalidInput, "bad name in pack: {}", name));
        // Before any byte is read: a header may promise more than any pack may hold.
        auto const size = library.archive_entry_size(entry);
        // total never exceeds MAX_CONTENT_BYTES, so the subtraction cannot wrap, while adding size
        // to total first could. With 80,000,000 bytes taken, a member of up to 3,886,080 still
        // fits.
        if (size < 0 || static_cast<std::uint64_t>(size) > MAX_CONTENT_BYTES - total
            || files.size() >= MAX_FILES)
            return fail(TOO_LARGE, ErrorKind::InvalidInput);
        total += static_cast<std::uint64_t>(size);
        std::string content(static_cast<std::size_t>(size), '\0');
        std::size_t filled = 0;
        // One read may deliver less than was asked for, so it repeats until the promised size is
        // reached; an empty file needs no read.
        while (filled < content.size()) {
            auto const got
                = library.archive_read_data(reader.get(), content.data() + filled, content.size() - filled);
            if (got < 0)
                return fail(reader_error(reader.get()));
            // Zero means the data ended early; without this check the loop would never finish.
            if (got == 0)
                return fail("the pack ended inside a file", ErrorKind::Parse);
            filled += static_cast<std::size_t>(got);
        }
        // When a name occurs twice the later member wins, though both sizes have counted towards
        // the total.
        files.insert_or_assign(std::string(name), std::move(content));
    }
    // Both must lie at the top level: "ui/index.html" does not count, while "./index.html" was
    // stored without its prefix and does.
    if (!files.contains("index.html") || !files.contains("app.js"))
        return fail(MISSING_REQUIRED, ErrorKind::InvalidInput);
    return files;
}

} // namespace qlm::uipack
