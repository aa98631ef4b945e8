#pragma once

#include "core/account/account.hpp"
#include "core/account/backup_files.hpp"
#include "core/base/result.hpp"
#include "core/config/account_settings.hpp"
#include "core/engine/engine.hpp"
#include "core/json/json_value.hpp"
#include "core/store/store.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Backups of the account folder: a gzip-compressed GNU tar archive, sealed in AES-256-GCM pieces
// of 1 MiB plain data with the backup key behind the magic "QLMB1". Every step works piece by
// piece through files of its own in the account folder's tmp/, never holding a whole backup.
namespace qlm::account {

inline constexpr std::string_view BACKUP_MAGIC = "QLMB1";
inline constexpr std::size_t BACKUP_PIECE_BYTES = 1'048'576;

inline constexpr char NOT_A_BACKUP[] = "not a Quillmere backup";
inline constexpr char BACKUP_CUT_SHORT[] = "backup is cut short";
inline constexpr char BACKUP_WRONG_KEY[] = "the key does not open this backup (wrong password?)";
inline constexpr char COULD_NOT_SEAL[] = "could not seal";

// One part a person can choose to back up, and the top-level names it covers.
struct BackupPart {
    std::string_view key;
    std::string_view label;
    std::span<std::string_view const> names;
};
extern std::array<BackupPart, 6> const BACKUP_PARTS;

// Sealing and opening in memory, for small contents and the format's own checks.
Result<std::string> seal_backup(Key const& key, std::string_view plain);
Result<std::string> open_backup(Key const& key, std::string_view file);
// The same from file to file; the written file is fsynced. The size of what was written.
Result<std::uint64_t> seal_backup_file(
    Key const& key, std::filesystem::path const& plain, std::filesystem::path const& sealed);
Result<std::uint64_t> open_backup_file(
    Key const& key, std::filesystem::path const& sealed, std::filesystem::path const& plain);

// Whether a path relative to the account folder belongs to the chosen parts (none: all).
bool include_in_backup(std::span<std::string const> include, std::string_view path);
// The paths never archived: tmp, models, runtime, scripts, hf-cache, training/jobs, files ending
// .part, .db-wal or .db-shm, and the live koltrane.db (its consistent copy goes in instead).
bool excluded_from_backup(std::string_view path);

// A file of its own in the account folder's tmp/, removed when it goes out of scope.
class TempFile {
public:
    TempFile(std::filesystem::path const& account_dir, std::string_view what);
    TempFile(TempFile const&) = delete;
    TempFile& operator=(TempFile const&) = delete;
    ~TempFile();
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The buffers and database caches a backup or a restore used, given back to the system once it
// ends: it runs on whichever thread took the request, whose own heap would otherwise keep them.
struct MemoryGivenBack {
    MemoryGivenBack() = default;
    MemoryGivenBack(MemoryGivenBack const&) = delete;
    MemoryGivenBack& operator=(MemoryGivenBack const&) = delete;
    ~MemoryGivenBack();
};

// The archive of the Engine's account folder written into `target`: the database's consistent
// copy first as "koltrane.db" (when chosen), then the folder's files as the walk meets them.
// Blocking. Its size.
Result<std::uint64_t> build_backup_archive(
    engine::Engine const& engine, std::span<std::string const> include, std::filesystem::path const& target);
// Reads an archive through to its end (every member, the gzip trailer and the tar end) and gives
// the member names, so that a damaged or cut archive is known before anything is written.
Result<std::vector<std::string>> check_backup_archive(std::filesystem::path const& archive);

// "quillmere-{account folder name}-{local %Y-%m-%d_%H-%M}.qlmbackup".
std::string backup_file_name(engine::Engine const& engine);

// Backups to the account and to a folder.
inline constexpr std::uint64_t UPLOAD_PART_BYTES = 4'194'304;
inline constexpr std::chrono::seconds UPLOAD_PART_LIMIT {120};
// The sizes of the parts a sealed backup of `size` bytes is sent in: whole 4 MiB parts, then the
// rest, if any.
std::vector<std::uint64_t> upload_part_sizes(std::uint64_t size);
inline constexpr char CHOOSE_A_FOLDER[] = "Choose a folder for the backup first.";

// Builds, seals and uploads the backup of every part: backup_begin, the 4 MiB parts, backup_end,
// then `last_backup`. {"ok", "plain_size", "size", "updated"}.
Result<json::Value> upload_backup(engine::Engine& engine);
// The scheduled upload; its outcome is dropped, so the next check tries again.
void cloud_backup_task(engine::SharedEngine const& engine);
// One folder backup now, then the folder trimmed to `keep`; `last_run` set. {"ok", "file",
// "plain_size", "size"}.
Result<json::Value> run_local_backup(engine::Engine& engine);
// The scheduled folder backup when it is due; a failure is logged and kept as `last_error`.
void local_backup_tick(engine::SharedEngine const& engine);
// A kept backup of this account: "quillmere-{folder}-", a minute "%Y-%m-%d_%H-%M", ".qlmbackup".
std::optional<BackupFile> backup_file_entry(
    engine::Engine const& engine, std::filesystem::directory_entry const& entry);
// To the Trash, else deleted.
Result<> discard_old_backup(std::filesystem::path const& path);
// Whether an upload is due: on, and `last_backup` missing, unreadable or a day old (not one in
// the future), by the account's clock.
bool cloud_backup_due(config::AccountConfig const& account);

// Restoring: the whole archive is checked before anything is written, so a damaged or cut backup
// changes nothing. This computer keeps its node id and name, its account token, backup key, access
// key and its sealed access key. The restored account folder is built beside the account folder
// and swapped in whole (config::settle_restore finishes or undoes one cut short), so the folder is
// at every moment the one from before or the restored one; a restore that fails leaves it as it was.
Result<> restore_from_account(engine::Engine& engine);
Result<> restore_from_file(engine::Engine& engine, std::string_view file);
Result<> restore_backup(engine::Engine& engine, std::filesystem::path const& archive);
// Writes the checked archive's members into the folder: paths with a root, a drive, ".." or a way
// out through a link are skipped, and so are tmp/ and the database's side files; each file is
// written whole before it takes its place, and "koltrane.db" waits as config::incoming_database.
// Blocking.
Result<> unpack_backup(std::filesystem::path const& archive, std::filesystem::path const& folder);

} // namespace qlm::account
