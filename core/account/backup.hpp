#pragma once

#include "core/account/account.hpp"
#include "core/base/result.hpp"
#include "core/engine/engine.hpp"
#include "core/json/json_value.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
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

} // namespace qlm::account
