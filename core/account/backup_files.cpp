/*
 * Collects a folder's backup files through the caller's reader, orders them newest first and picks
 * out the surplus, which is right only on the sorted list.
 */
#include "core/account/backup_files.hpp"

#include <algorithm>
#include <system_error>

namespace qlm::account {

std::vector<BackupFile> list_backup_files(
    std::filesystem::directory_iterator listing, BackupFileReader const& read_entry)
{
    std::vector<BackupFile> files;
    std::error_code code;
    for (; listing != std::filesystem::directory_iterator(); listing.increment(code)) {
        if (code)
            break;
        if (auto file = read_entry(*listing))
            files.push_back(std::move(*file));
    }
    return files;
}

void sort_backup_files(std::vector<BackupFile>& files)
{
    std::ranges::stable_sort(files, std::ranges::greater(), &BackupFile::modified);
}

std::span<BackupFile const> backups_past_keep(std::span<BackupFile const> sorted, std::uint32_t keep)
{
    // A keep of 0 counts as 1, so the newest stays; with keep 5 and 3 files, kept is 3 and the
    // result is empty.
    auto const kept = std::min<std::size_t>(std::max<std::uint32_t>(keep, 1), sorted.size());
    return sorted.subspan(kept);
}

} // namespace qlm::account
