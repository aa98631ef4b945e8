#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

// The local backup files of a backup folder, listed and ordered for trimming to the kept number.
namespace qlm::account {

struct BackupFile {
    // The last-write time as the file system reports it; larger is newer.
    std::int64_t modified = 0;
    std::filesystem::path path;

    friend bool operator==(BackupFile const&, BackupFile const&) = default;
};

using BackupFileReader = std::function<std::optional<BackupFile>(std::filesystem::directory_entry const&)>;

// The entries of an opened folder (not its subfolders) that `read_entry` accepts, in listing
// order. Never fails: the listing ends at an entry that cannot be read.
std::vector<BackupFile> list_backup_files(
    std::filesystem::directory_iterator listing, BackupFileReader const& read_entry);

// Newest first; files of equal times keep their order.
void sort_backup_files(std::vector<BackupFile>& files);

// Of files sorted newest first, those past the first max(keep, 1): the ones to discard, oldest last.
std::span<BackupFile const> backups_past_keep(std::span<BackupFile const> sorted, std::uint32_t keep);

} // namespace qlm::account
