#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Taking in what the person already has on disk (a model folder, voice files): the name filters
// that choose the files of a picked folder, and the walk that finds them.
namespace qlm::loadfile {

// True for a name to take. Names and patterns are compared as bytes: no case folding, no
// normalisation, no trimming.
using NameFilter = std::function<bool(std::string_view name)>;

// A pattern without "*" matches only the same name. Otherwise it is cut at its first "*" into a
// head and a tail; the name matches when it is at least as long as both, begins with the head and
// ends with the tail. A later "*" is an ordinary byte.
bool wildcard_match(std::string_view pattern, std::string_view name);

// A media model's files by its list of patterns (paths relative to the model folder): an empty
// list takes everything. The list is borrowed and must outlive the filter.
NameFilter pattern_filter(std::span<std::string const> patterns);
// A hearing model's files: only those lying directly in the folder (no "/" in the name).
NameFilter top_level_filter();
// The two files of the speaking voice, by their exact names.
NameFilter voice_model_filter();
NameFilter voices_file_filter();

// One entry met by a folder walk.
struct WalkEntry {
    std::filesystem::path path; // the walked folder joined with `relative`
    std::filesystem::path relative;
    std::filesystem::file_type type; // as the listing reports it, links not followed
};

// A walk of the folder tree under `root`, never following links: each folder's entries in the
// order the file system lists them, a subfolder's entries right after the subfolder. `max_depth`
// counts levels below the root (1: only the root's own entries).
struct Walk {
    std::filesystem::path root;
    std::size_t max_depth = std::numeric_limits<std::size_t>::max();
};

// Hands every entry of the walk to `visit`. A folder that cannot be listed gives nothing, and
// the listing of a folder ends at an entry that cannot be read; nothing is reported.
void walk(Walk const& walk, std::function<void(WalkEntry const&)> const& visit);

// The records `read_entry` makes of the walk's regular files, in walk order; folders, links and
// other kinds of entry are never offered to it, and entries that it rejects are left out.
template <typename Record>
std::vector<Record> walk_matching_files_step(
    Walk const& setup, std::function<std::optional<Record>(WalkEntry const&)> const& read_entry)
{
    std::vector<Record> records;
    walk(setup, [&](WalkEntry const& entry) {
        if (entry.type != std::filesystem::file_type::regular)
            return;
        if (auto record = read_entry(entry))
            records.push_back(std::move(*record));
    });
    return records;
}

// A model file by its name: the last component ends with ".gguf" and does not begin with "mmproj"
// (both exact, case-sensitive). The entry's kind is not looked at.
bool is_model_file_name(std::filesystem::path const& path);

// The full path of the listing's next entry whose name passes is_model_file_name; none at the end.
std::optional<std::filesystem::path> matching_paths_step(std::filesystem::directory_iterator& listing);
// Every such path of the listing, in listing order.
std::vector<std::filesystem::path> matching_paths(std::filesystem::directory_iterator& listing);

} // namespace qlm::loadfile
