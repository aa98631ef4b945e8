/*
 * Reads size and age through stat, which follows links, and answers 0 on failure, so a caller
 * cannot tell a missing path from an empty or new one.
 */
#include "core/fs/fs.hpp"
#include "core/storage/storage.hpp"

#include <sys/stat.h>

#include <ctime>

namespace qlm::storage {

std::uint64_t path_size(std::filesystem::path const& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return 0;
    if (S_ISREG(info.st_mode))
        return static_cast<std::uint64_t>(info.st_size);
    if (S_ISDIR(info.st_mode))
        return fs::folder_size(path);
    return 0;
}

std::uint64_t age_days(std::filesystem::path const& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return 0;
    auto const now = std::time(nullptr);
    if (info.st_mtime > now)
        return 0;
    // Division rounds down: 172,799 seconds give 1 day.
    return static_cast<std::uint64_t>(now - info.st_mtime) / 86'400;
}

} // namespace qlm::storage
