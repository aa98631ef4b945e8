/*
 * Moves a file or folder into the user's Trash folder, pairing each entry under "files" with a
 * .trashinfo record under "info". The record is created and written before the entry is renamed,
 * and removed again if a later step fails. Names already taken get a number.
 */
#include "core/fs/fs.hpp"

#include "core/base/encoding.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace qlm::fs {

namespace {

namespace stdfs = std::filesystem;

std::optional<stdfs::path> trash_dir()
{
    // A relative XDG_DATA_HOME is ignored and HOME is used instead.
    if (char const* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
        return stdfs::path(data) / "Trash";
    if (char const* home = std::getenv("HOME"); home && *home)
        return stdfs::path(home) / ".local" / "share" / "Trash";
    return std::nullopt;
}

// Path= of a .trashinfo file: the absolute path with every byte outside the unreserved set
// and "/" written as %XX.
std::string url_path(std::string_view path)
{
    return encoding::percent_encode(path, "/-_.~");
}

std::string local_time_now()
{
    std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

Result<> make_private_folder(stdfs::path const& folder)
{
    // The mode is set after creation, so the umask does not matter and a folder that already
    // existed is narrowed too.
    QLM_TRY(create_folders(folder));
    ::chmod(folder.c_str(), 0700);
    return {};
}

} // namespace

Result<> move_to_trash(stdfs::path const& path)
{
    auto trash = trash_dir();
    if (!trash)
        return fail("no home folder for the Trash");
    QLM_TRY(make_private_folder(*trash / "files"));
    QLM_TRY(make_private_folder(*trash / "info"));
    std::error_code code;
    // The record needs the full original location, so a relative path is completed from the
    // working directory.
    auto absolute = stdfs::absolute(path, code);
    if (code)
        return fail(Error::from_error_code(code, path.string()));
    auto name = path.filename().string();
    auto stem = path.stem().string();
    auto extension = path.extension().string();
    for (int n = 1; n < 10000; ++n) {
        // For report.txt the tries run report.txt, report.2.txt, report.3.txt, which keeps the
        // extension last.
        auto candidate = n == 1 ? name : fmt::format("{}.{}{}", stem, n, extension);
        auto info_path = *trash / "info" / (candidate + ".trashinfo");
        // The info file is claimed first, so two moves never pick the same name.
        int fd = ::open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return fail(Error::from_errno(errno, info_path.string()));
        }
        auto target = *trash / "files" / candidate;
        // An entry can sit in "files" without a record; renaming onto it could replace it, so the
        // claim is given up and the next number tried.
        if (::access(target.c_str(), F_OK) == 0) {
            ::close(fd);
            ::unlink(info_path.c_str());
            continue;
        }
        std::string info = "[Trash Info]\nPath=" + url_path(absolute.native())
            + "\nDeletionDate=" + local_time_now() + "\n";
        bool written = ::write(fd, info.data(), info.size()) == static_cast<ssize_t>(info.size());
        ::close(fd);
        // The rename runs only once the record is completely written. It cannot cross file
        // systems, so an entry on another one stays where it is and the error is returned.
        if (!written || ::rename(path.c_str(), target.c_str()) != 0) {
            // A short write sets no errno, hence EIO; the code is saved before unlink can change
            // it.
            int error = written ? errno : EIO;
            ::unlink(info_path.c_str());
            return fail(Error(std::strerror(error)));
        }
        return {};
    }
    return fail("too many files of that name in the Trash");
}


} // namespace qlm::fs
