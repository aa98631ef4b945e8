#pragma once

#include "core/base/result.hpp"
#include "core/fs/fs.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The data folder: where it is, its layout per account, the log file in it, and "~" in paths
// people type.
namespace qlm::config {

// The two folders of a running account. A plain value; it holds no open files.
struct DataPaths {
    // accounts/<folder> under the data root, or the data root itself in the guest layout.
    std::filesystem::path account_dir;
    std::filesystem::path data_root;
};

// What resolve_data_dir() starts from. data_dir_sources() reads it from the process; tests make
// their own so that nothing depends on the real home folder or on what listens on the node's port.
struct DataDirSources {
    // ZK_DATA_DIR when it is set and valid UTF-8, taken as it stands.
    std::optional<std::filesystem::path> zk_data_dir;
    // The per-user data place of this program, and the one of its older name; none when the
    // per-user data folder is not known.
    std::optional<std::filesystem::path> new_place;
    std::optional<std::filesystem::path> old_place;
    // Whether an older node answers on its default port and so still holds its folder.
    std::function<bool()> older_node_running;
};

DataDirSources data_dir_sources();

// The per-user data folder: $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
std::optional<std::filesystem::path> user_data_folder();

// Finds the data root (moving it from its older place when needed), prepares it and chooses the
// account folder: the one named in accounts/current, else "guest". A single-account layout
// (config.toml in the data root, no accounts/) moves into accounts/<folder>, named after the
// account in its settings; the move is recorded before anything moves, so a move cut short by a
// failure is finished at the next start. Creates <account folder>/agents.
// Also makes the data root readable by this user alone (0700; a folder that cannot be changed
// stays as it is) and removes the stale temporary files of config.toml and secrets.toml that an
// ended process left in the account folder. A restore that an ended process left half-way is
// finished or undone first (config::settle_restore).
Result<DataPaths> resolve_data_dir(DataDirSources const& sources);
Result<DataPaths> resolve_data_dir();

// A whole-file save writes ".{name}.{random}.tmp" beside its target for a moment; one older than
// this belongs to a process that ended while saving.
inline constexpr std::chrono::minutes STALE_TEMPORARY_AGE {1};
// Removes such files of config.toml and secrets.toml from the account folder; never fails.
void remove_stale_temporaries(std::filesystem::path const& account_dir);

// Whether a TCP connection to the IPv4 address and port is accepted within the time; it is closed
// at once.
bool port_answers(std::string const& ipv4, std::uint16_t port, std::chrono::milliseconds timeout);

// 1 to 64 characters, each an ASCII letter, an ASCII digit, "-" or "_".
bool is_valid_account_folder_name(std::string_view name);

// The account folder is the data root itself (compared component by component).
bool is_guest(DataPaths const& paths);
// "guest" in the guest layout, else the last component of account_dir (bytes that are not UTF-8
// become U+FFFD; empty text when there is no last component).
std::string account_folder_name(DataPaths const& paths);

std::filesystem::path agents_dir(DataPaths const& paths);

// What util::slugify makes: runs of a-z and 0-9 joined by single "-", never starting or ending
// with one, and not empty.
bool is_valid_slug(std::string_view slug);
// agents/<slug>; refused with "bad slug" unless the slug has the form of one, so no outside text
// reaches the path.
Result<std::filesystem::path> agent_dir(DataPaths const& paths, std::string_view slug);
// agents/<agent slug>/projects/<project slug>, both slugs checked.
Result<std::filesystem::path> project_dir(
    DataPaths const& paths, std::string_view agent_slug, std::string_view project_slug);
std::filesystem::path skills_dir(DataPaths const& paths);
std::filesystem::path team_memory_path(DataPaths const& paths);
std::filesystem::path database_path(DataPaths const& paths);

// Opens logs/quillmere.log in the data root for appending, creating logs/ when needed. A log over
// 5,000,000 bytes is first moved to logs/quillmere.previous.log. None when the folder or the file
// cannot be made; a failed move is ignored and the old log appended to.
std::optional<fs::File> prepare_log_file(DataPaths const& paths);

// "~" alone is $HOME, "~/rest" is $HOME joined with rest; anything else, or any text while HOME is
// unset or empty, is the path as written.
std::filesystem::path expand_home(std::string_view text);

} // namespace qlm::config
