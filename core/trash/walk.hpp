#pragma once

#include "core/base/result.hpp"
#include "core/records/trash.hpp"
#include "core/store/store.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the trash's own files share: the walk of a tree and the joins of record paths.
namespace qlm::trash::detail {

struct WalkEntry {
    std::filesystem::path path;
    bool is_folder = false; // a folder, not a link to one
    bool is_file = false; // a regular file, not a link to one
};

// The top folder (when it is a folder and not a link) and everything below it, depth first,
// without following links; entries that cannot be read are passed over.
std::vector<WalkEntry> walk(std::filesystem::path const& top);

// Removes the folders among the entries (a non-recursive removal each, failures passed over),
// those with the most path components first: a folder left empty by its sub-folders goes too.
void remove_folders(std::vector<WalkEntry> const& entries);

// A file's modification time in milliseconds; 0 when it cannot be read or lies before 1970.
std::int64_t file_millis(std::filesystem::path const& path);

// root joined with a record's relative path through the containment helper.
Result<std::filesystem::path> join(std::filesystem::path const& root, std::string_view relative);

// The slug of the agent whose folder holds a relative path ("agents/<slug>" or below it); none for a
// path elsewhere.
std::optional<std::string> agent_slug_of(std::string_view path);

// Whether something (a link included) is at the path.
bool exists(std::filesystem::path const& path);

// The items of the bin as list_items gives them, with the tombstone pairs already read.
std::vector<records::Item> list_items_under(
    std::filesystem::path const& root, std::vector<std::pair<std::string, std::int64_t>> const& tombstones);

// The test's stop after each step of a deletion.
void step_done();

// Whether the chat, which the caller holds, is still the agent's and in that project (none: in no
// project): a chat moved or deleted since it was listed is no longer the deletion's to take.
Result<bool> still_in(store::Store const& store, std::string_view chat_id, std::string_view agent,
    std::optional<std::string_view> project);

} // namespace qlm::trash::detail
