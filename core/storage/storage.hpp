#pragma once

#include "core/base/result.hpp"
#include "core/config/media_settings.hpp"
#include "core/config/data_dir.hpp"
#include "core/json/json_value.hpp"
#include "core/local/local.hpp"
#include "core/local/local_state.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What the data folder holds on disk, as the storage overview shows it, and the two removals it
// offers that belong to no other module: emptying the scratch folder or the library cache, and a
// leftover of a stopped install.
namespace qlm::storage {

// The free room the app likes to keep (10 GiB).
inline constexpr std::uint64_t KEEP_FREE = 10'737'418'240;
inline constexpr std::uint64_t STALE_DAYS = 7;

inline constexpr char NOT_CLEARABLE[] = "Only the scratch files and the library cache can be cleared here.";
inline constexpr char NOT_A_LEFTOVER[] = "That is not a leftover of a stopped install.";

// {groups: text, media, runtime, caches, account; total_bytes; free_bytes 0; keep_free;
// shared_dir; stale_partials}. Fails only when the data root's path is not Unicode text.
Result<json::Value> overview(config::DataPaths const& paths, local::LocalState const& local,
    config::MediaConfig const& media);

// A file's length, a folder's total (fs::folder_size), 0 otherwise; the path itself through a link.
std::uint64_t path_size(std::filesystem::path const& path);
// Whole days since the thing was last modified; 0 when unknown or in the future.
std::uint64_t age_days(std::filesystem::path const& path);

// Empties tmp or hf-cache of the data root, keeping the folder; the bytes it held. A link inside
// is removed as itself, never followed.
Result<std::uint64_t> clear(config::DataPaths const& paths, std::string_view dir);
// Removes runtime/<name> (a plain name ending in ".part" or ".unpack"); the bytes it held. A link
// is removed as itself and frees nothing.
Result<std::uint64_t> remove_leftover(config::DataPaths const& paths, std::string_view name);

// One entry per installed model file, in order: {"bytes", "detail": the file name, "name": the
// model's display name, "remove": {"file", "kind": "text-model"}}.
json::Value text_model_entries(std::span<local::InstalledFile const> files,
    std::function<std::string(std::string_view file)> const& display_name);

// Whether the folder is one of the listed folders, compared by canonical paths where they can be made.
bool is_listed_path(std::filesystem::path const& folder, std::vector<std::filesystem::path> const& listed);
// The sum with the entry's non-negative integer "bytes" added, unless the entry's "own" is true.
std::uint64_t line_bytes(std::uint64_t sum, json::Value const& entry);
// line_bytes over the lines of every group, in order.
std::uint64_t sum_line_bytes(json::Array const& groups);
// A line whose "partial" is true and whose "age_days" is at least seven.
bool is_stale_partial(json::Value const& line);

// Where a walk over the groups' lines has got to.
struct LinePosition {
    std::size_t group = 0;
    std::size_t line = 0;
};
// The next stale partial line from the position on, which then stands after it; none at the end.
json::Value const* first_stale_partial(json::Array const& groups, LinePosition& position);

} // namespace qlm::storage
