#include "core/fs/fs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qlm::fs {

namespace {

// Long enough that two writers never pick the same name, short enough to stay under NAME_MAX
// together with a long target name.
constexpr size_t TEMP_NAME_PREFIX_MAX = 180;
constexpr int TEMP_NAME_ATTEMPTS = 8;

std::string random_suffix()
{
    unsigned char bytes[8] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Without the random source the name is still unique per process and attempt;
            // O_EXCL keeps a collision from overwriting anything.
            static unsigned counter = 0;
            return fmt::format("{}-{}", ::getpid(), ++counter);
        }
        got += static_cast<size_t>(n);
    }
    std::string text;
    for (unsigned char byte : bytes)
        text += fmt::format("{:02x}", byte);
    return text;
}

std::filesystem::path folder_of(std::filesystem::path const& path)
{
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// Removes the temporary file unless it has been renamed into place.
class TempFile {
public:
    TempFile(std::filesystem::path path, int fd)
        : m_path(std::move(path))
        , m_fd(fd)
    {
    }
    TempFile(TempFile const&) = delete;
    TempFile& operator=(TempFile const&) = delete;
    ~TempFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_renamed)
            ::unlink(m_path.c_str());
    }

    int fd() const { return m_fd; }
    std::filesystem::path const& path() const { return m_path; }

    Result<> close()
    {
        int fd = std::exchange(m_fd, -1);
        if (::close(fd) != 0 && errno != EINTR)
            return fail(Error::from_errno(errno, fmt::format("closing {}", m_path.string())));
        return {};
    }

    void mark_renamed() { m_renamed = true; }

private:
    std::filesystem::path m_path;
    int m_fd;
    bool m_renamed = false;
};

Result<int> create_temp(std::filesystem::path const& folder, std::string const& name, mode_t mode,
    std::filesystem::path& temp_path)
{
    std::string prefix = "." + name.substr(0, TEMP_NAME_PREFIX_MAX) + ".";
    for (int attempt = 0;; ++attempt) {
        temp_path = folder / (prefix + random_suffix() + ".tmp");
        int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST || attempt + 1 == TEMP_NAME_ATTEMPTS)
            return fail(
                Error::from_errno(errno, fmt::format("creating a temporary file in {}", folder.string())));
    }
}

Result<> write_bytes(int fd, std::string_view bytes, std::filesystem::path const& path)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail(Error::from_errno(errno, fmt::format("writing {}", path.string())));
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

} // namespace

Result<> sync_folder(std::filesystem::path const& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(Error::from_errno(errno, fmt::format("opening folder {}", folder.string())));
    int rc = ::fsync(fd);
    int code = errno;
    ::close(fd);
    // Some file systems cannot sync a folder at all; the rename is as durable as they allow.
    if (rc != 0 && code != EINVAL)
        return fail(Error::from_errno(code, fmt::format("syncing folder {}", folder.string())));
    return {};
}

Result<> exchange(std::filesystem::path const& first, std::filesystem::path const& second)
{
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0)
        return {};
    int const code = errno;
    auto const what = fmt::format("swapping {} and {}", first.string(), second.string());
    // Older kernels and some file systems (network ones among them) know no such swap.
    if (code == EINVAL || code == ENOSYS || code == ENOTSUP)
        return fail(Error(Error::from_errno(code, what).message(), ErrorKind::Unsupported));
    return fail(Error::from_errno(code, what));
}

Result<> write_unshared_file(std::filesystem::path const& path, std::string_view bytes, WriteOptions options)
{
    auto folder = folder_of(path);
    auto name = path.filename().string();
    if (name.empty() || name == "." || name == "..")
        return failf(ErrorKind::InvalidInput, "writing {}: not a file name", path.string());
    QLM_TRY(check_new_path(path));

    // An owner-only file is created with its final mode, so it is never readable by others. A
    // replaced file keeps its permissions, so that a private file does not become readable.
    mode_t mode = options.owner_only ? 0600 : 0666;
    struct stat old { };
    bool const exact = options.owner_only || (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode));
    if (!options.owner_only && exact)
        mode = old.st_mode & 0777;
    std::filesystem::path temp_path;
    int fd = QLM_TRY_CONTEXT(
        create_temp(folder, name, mode, temp_path), fmt::format("writing {}", path.string()));
    TempFile temp(temp_path, fd);

    // The umask may only take bits away; this makes the mode exactly the one chosen.
    if (exact && ::fchmod(temp.fd(), mode) != 0)
        return fail(Error::from_errno(errno, fmt::format("setting the mode of {}", temp_path.string())));
    QLM_TRY(write_bytes(temp.fd(), bytes, temp_path));
    if (::fsync(temp.fd()) != 0)
        return fail(Error::from_errno(errno, fmt::format("syncing {}", temp_path.string())));
    QLM_TRY(temp.close());
    if (::rename(temp_path.c_str(), path.c_str()) != 0)
        return fail(Error::from_errno(errno, fmt::format("replacing {}", path.string())));
    temp.mark_renamed();
    return sync_folder(folder);
}

// An error of reading that is never taken for a missing file.
static Error read_error(int code, std::filesystem::path const& path)
{
    auto error = Error::from_errno(code, fmt::format("reading {}", path.string()));
    // ENOTDIR (a path through something that is not a folder) is a broken layout, not a missing file.
    if (code != ENOENT && error.is(ErrorKind::NotFound))
        return Error(error.message(), ErrorKind::Io);
    return error;
}

Result<std::string> read_file(std::filesystem::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(read_error(errno, path));

    std::string content;
    struct stat info { };
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        // One byte more, so that the read that finds the end needs no more room.
        content.reserve(static_cast<size_t>(info.st_size) + 1);
    // Read straight into the room made for the file, which is not cleared first; a file that
    // grows meanwhile, or that tells no size, gets more a piece at a time.
    constexpr std::size_t PIECE = 65536;
    for (;;) {
        auto const had = content.size();
        auto const room = content.capacity() > had ? content.capacity() - had : PIECE;
        ssize_t n = 0;
        content.resize_and_overwrite(had + room, [&](char* data, std::size_t) {
            n = ::read(fd, data + had, room);
            return had + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        });
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int code = errno;
            ::close(fd);
            return fail(read_error(code, path));
        }
    }
    ::close(fd);
    return content;
}

Result<> create_folders(std::filesystem::path const& path)
{
    if (path.empty())
        return {};
    QLM_TRY(check_new_path(path));
    std::error_code code;
    std::filesystem::create_directories(path, code);
    if (code)
        return fail(Error::from_error_code(code, fmt::format("creating folder {}", path.string())));
    if (!std::filesystem::is_directory(path, code))
        return failf(ErrorKind::Exists, "creating folder {}: exists and is not a folder", path.string());
    return {};
}

Result<> claim_folder(std::filesystem::path const& path)
{
    QLM_TRY(check_new_path(path));
    QLM_TRY(create_folders(path.parent_path()));
    if (::mkdir(path.c_str(), 0777) == 0)
        return {};
    int const code = errno;
    if (code == EEXIST)
        return failf(ErrorKind::Exists, "creating folder {}: it exists already", path.string());
    return fail(Error::from_errno(code, fmt::format("creating folder {}", path.string())));
}

} // namespace qlm::fs
