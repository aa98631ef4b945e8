/*
 * Reads a zip archive through libarchive, one entry after another, and writes chosen entries to
 * disk. Control runs from open to repeated calls of next, with write_to in between for an entry
 * that is wanted. All of them share one reader that only moves forward, so write_to always
 * concerns the entry next returned last, and calling next again passes over unread data. Failures
 * carry either libarchive's message or the system's error.
 */
#include "core/runtime/zip_reader.hpp"

#include "core/fs/fs.hpp"
#include "core/runtime/archive_library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qlm::runtime {

namespace {

std::string reader_error(struct archive* reader)
{
    // libarchive gives null when it has recorded no message.
    char const* text = archive_library().archive_error_string(reader);
    return text ? text : "damaged zip archive";
}

} // namespace

void ZipReader::Closer::operator()(struct archive* reader) const
{
    archive_library().archive_read_free(reader);
}

Result<ZipReader> ZipReader::open(std::filesystem::path const& archive)
{
    // The file's own open error first, in the system's words.
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(Error::from_errno(errno, "opening " + archive.filename().string()));
    ::close(fd);
    // The library's functions are reached through archive_library(), so loading must succeed
    // before the first call below.
    QLM_TRY(load_archive());
    // Owned from the start, so the failing return below frees it too, after its message has been
    // copied.
    std::unique_ptr<struct archive, Closer> reader(archive_library().archive_read_new());
    // Zip is the only format switched on, so other kinds of archive are refused.
    archive_library().archive_read_support_format_zip(reader.get());
    if (archive_library().archive_read_open_filename(reader.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK)
        return fail(reader_error(reader.get()), ErrorKind::Parse);
    return ZipReader(std::move(reader));
}

// Gives an entry, an empty optional at the end of the archive, or an error. A warning from
// libarchive still counts as a readable entry.
Result<std::optional<ZipReader::Entry>> ZipReader::next()
{
    struct archive_entry* entry = nullptr;
    int next = archive_library().archive_read_next_header(m_reader.get(), &entry);
    if (next == ARCHIVE_EOF)
        return std::optional<Entry>();
    if (next != ARCHIVE_OK && next != ARCHIVE_WARN)
        return fail(reader_error(m_reader.get()), ErrorKind::Parse);
    char const* path = archive_library().archive_entry_pathname(entry);
    Entry found {.path = path ? path : ""};
    auto const type = archive_library().archive_entry_filetype(entry);
    // Links are tested first, because a hard link can also carry the type of a regular file.
    if (type == AE_IFLNK || archive_library().archive_entry_hardlink(entry) != nullptr)
        found.kind = Entry::Kind::Link;
    else if (type == AE_IFDIR)
        found.kind = Entry::Kind::Folder;
    else if (type == AE_IFREG)
        found.kind = Entry::Kind::File;
    // Keeps the permission bits along with setuid, setgid and sticky. This is for the caller to
    // look at; write_to uses the mode it is given.
    found.mode = archive_library().archive_entry_perm(entry) & 07777;
    return std::optional<Entry>(std::move(found));
}

Result<> ZipReader::write_to(std::filesystem::path const& target, mode_t mode)
{
    // Opened here rather than by fs, for O_NOFOLLOW and the entry's mode; the name passes the same
    // check first.
    QLM_TRY(fs::check_new_path(target));
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return fail(Error::from_errno(errno, "creating " + target.string()));
    // The umask must not make a program unrunnable: the bits asked for count.
    (void)::fchmod(fd, mode);
    Result<> outcome;
    void const* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    // The condition also ends the loop after a failed write, whose break leaves only the inner
    // loop.
    while (outcome) {
        int read = archive_library().archive_read_data_block(m_reader.get(), &block, &size, &offset);
        if (read == ARCHIVE_EOF)
            break;
        if (read != ARCHIVE_OK && read != ARCHIVE_WARN) {
            outcome = fail(reader_error(m_reader.get()), ErrorKind::Parse);
            break;
        }
        // Each block names its own place in the file, so a gap between blocks is skipped over and
        // reads back as zeros.
        if (::lseek(fd, offset, SEEK_SET) < 0) {
            outcome = fail(Error::from_errno(errno, "writing " + target.string()));
            break;
        }
        auto const* bytes = static_cast<char const*>(block);
        // One write may take less than it was offered: if 4096 of 10000 bytes go out, the next
        // turn offers the remaining 5904. An interrupted call is simply repeated.
        while (size > 0) {
            auto wrote = ::write(fd, bytes, size);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote < 0) {
                outcome = fail(Error::from_errno(errno, "writing " + target.string()));
                break;
            }
            bytes += wrote;
            size -= static_cast<std::size_t>(wrote);
        }
    }
    // Closing can be the first to report a failed write, so it counts as well, but it does not
    // replace an earlier error.
    if (::close(fd) != 0 && outcome)
        outcome = fail(Error::from_errno(errno, "writing " + target.string()));
    return outcome;
}

} // namespace qlm::runtime
