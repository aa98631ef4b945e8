/*
 * Opens files as raw POSIX descriptors and reads or writes them whole, reporting failures as
 * errno-based errors. A File owns one descriptor, closes it on destruction and hands it over on
 * move. Opens that may create a file go through check_new_path first. write_all and read_full
 * carry on from the descriptor's current position, and holds_bytes relies on read_full's short
 * count to find the end of the file.
 */
#include "core/fs/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qlm::fs {

namespace {

// Callers add the flags that create, append or truncate. The 0666 mode matters only with O_CREAT,
// and the umask then narrows it.
Result<int> open_for_writing(std::filesystem::path const& path, int flags)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0666);
    if (fd < 0)
        return fail(Error::from_errno(errno, fmt::format("opening {}", path.string())));
    return fd;
}

} // namespace

Result<File> File::open_append(std::filesystem::path const& path)
{
    QLM_TRY(check_new_path(path));
    return File(QLM_TRY(open_for_writing(path, O_APPEND | O_CREAT)));
}

// Without O_CREAT a missing file is an error and no new name can appear, so the name is not
// checked here.
Result<File> File::open_existing_append(std::filesystem::path const& path)
{
    return File(QLM_TRY(open_for_writing(path, O_APPEND)));
}

Result<File> File::open_truncated(std::filesystem::path const& path)
{
    QLM_TRY(check_new_path(path));
    return File(QLM_TRY(open_for_writing(path, O_CREAT | O_TRUNC)));
}

Result<File> File::open_read(std::filesystem::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(Error::from_errno(errno, fmt::format("opening {}", path.string())));
    return File(fd);
}

// The source is left at -1, which the destructor skips, so the descriptor is closed once.
File::File(File&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

File::~File()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Result<> File::write_all(std::string_view bytes) const
{
    while (!bytes.empty()) {
        ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail(Error::from_errno(errno, "writing"));
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

// A count below room.size() means the end of the file was reached; it is not an error.
Result<std::size_t> File::read_full(std::span<char> room) const
{
    std::size_t got = 0;
    while (got < room.size()) {
        ssize_t n = ::read(m_fd, room.data() + got, room.size() - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(Error::from_errno(errno, "reading"));
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

bool holds_bytes(std::filesystem::path const& path, std::string_view bytes)
{
    auto file = File::open_read(path);
    if (!file)
        return false;
    char block[4096];
    std::size_t matched = 0;
    for (;;) {
        auto const got = file->read_full(block);
        // The length test must come before memcmp, which would otherwise read past the end of
        // bytes.
        if (!got || *got > bytes.size() - matched || std::memcmp(block, bytes.data() + matched, *got) != 0)
            return false;
        matched += *got;
        // With 4096 expected bytes the first full block matches but proves no end; a second read
        // must return 0, while one more byte in the file fails the length test.
        if (*got < sizeof block)
            return matched == bytes.size();
    }
}

Result<FileHead> read_head(std::filesystem::path const& path, std::size_t limit)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; fstat then
    // refuses whatever is not a regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return fail(Error::from_errno(errno, path.string()));
    struct stat info { };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        int code = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return fail(Error::from_errno(code, path.string()));
    }
    FileHead head;
    head.size = static_cast<std::uint64_t>(info.st_size);
    // size keeps the full length while bytes stops at the limit: a file of 10000 bytes with limit
    // 4096 gives size 10000 and 4096 bytes.
    head.bytes.resize(std::min<std::uint64_t>(head.size, limit));
    std::size_t got = 0;
    while (got < head.bytes.size()) {
        auto n = ::read(fd, head.bytes.data() + got, head.bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int code = errno;
            ::close(fd);
            return fail(Error::from_errno(code, path.string()));
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // The file may have shrunk since fstat, so the unread zero-filled tail is cut off.
    head.bytes.resize(got);
    ::close(fd);
    return head;
}

} // namespace qlm::fs
