#include "core/fs/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace qlm::fs {

std::uint64_t folder_size(std::filesystem::path const& folder)
{
    std::uint64_t total = 0;
    // Folders still to list, each opened relative to its parent so that a deep tree costs no long
    // path lookups; last in, first out keeps at most one open descriptor per level.
    std::vector<int> pending;
    int const top = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0)
        return 0;
    pending.push_back(top);
    while (!pending.empty()) {
        int const fd = pending.back();
        pending.pop_back();
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            continue;
        }
        while (dirent const* entry = ::readdir(dir)) {
            std::string_view const name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            // Links are neither followed nor counted.
            if (entry->d_type == DT_LNK)
                continue;
            if (entry->d_type == DT_DIR) {
                int const child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child >= 0)
                    pending.push_back(child);
                continue;
            }
            struct stat info {};
            if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISLNK(info.st_mode))
                continue;
            if (S_ISDIR(info.st_mode)) {
                int const child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child >= 0)
                    pending.push_back(child);
                continue;
            }
            total += static_cast<std::uint64_t>(info.st_size);
        }
        ::closedir(dir);
    }
    return total;
}

} // namespace qlm::fs
