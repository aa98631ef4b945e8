#pragma once

#include "core/base/result.hpp"
#include "core/config/data_dir.hpp"
#include "core/config/load_request.hpp"
#include "core/json/json_value.hpp"
#include "core/records/local_model.hpp"
#include "core/threads/channel.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qlm::engine {
class Engine;
}

// Taking in what the person already has on disk instead of downloading it: model files and their
// pieces, picture parts, media, hearing and voice models and the runtime parts. The pick is
// checked, copied into the data folder with progress, and the load ends in one sentence for the
// person. A copy is written under a sibling "{name}.copying" and renamed into place only when
// whole, so a target is either complete or untouched.
namespace qlm::loadfile {

// The sending end of the request's event stream: progress {"status", "completed", "total",
// "speed"} offered without waiting, and one final {"done": true, "status"} that waits for room.
using Progress = ChannelSender<json::Value>;

// True for a name to take. Names and patterns are compared as bytes: no case folding, no
// normalisation, no trimming.
using NameFilter = std::function<bool(std::string_view name)>;

// Runs one load of POST /api/load-file: trims `path`, expands a leading "~", checks that something
// is there and runs the kind that `what` names byte for byte ("uv", "node", "runner", "engine",
// "converter", "text-model", "model-file", "library-model", "picture-part", "media-model",
// "hearing", "speaking"). On success the final event has been sent and the sentence is returned;
// on failure nothing final is sent and the error's message is the sentence to show. Blocks until
// the load is done; it carries on to its end when the stream's reader has gone.
Result<std::string> load_from_path(engine::Engine& engine, LoadReq const& request, Progress const& progress);

// What the name of a llama.cpp release archive for this computer says: llama-b{digits}-bin-,
// the platform's prefix, the variant and "x64" with the archive ending. The variant is "cpu" for
// a build without one. Refused names get the sentence that shows a right one.
struct RunnerArchiveName {
    std::string build; // "b11669"
    std::string variant; // "vulkan", "cpu"

    friend bool operator==(RunnerArchiveName const&, RunnerArchiveName const&) = default;
};
Result<RunnerArchiveName> read_runner_archive_name(std::string_view name);
// The version ("v22.21.1") in the name of a Node.js archive for this computer.
Result<std::string> read_node_archive_name(std::string_view name);

// The path when it is a regular file (links followed), else "Pick the file itself, not a folder.".
Result<std::filesystem::path> require_file(std::filesystem::path const& path);
// The path when it is a folder (links followed), else "Pick the folder that holds its files.".
Result<std::filesystem::path> require_folder(std::filesystem::path const& path);
// At most `count` bytes from the start of the file, in one read.
Result<std::string> read_head(std::filesystem::path const& path, std::size_t count);
// The file must be UTF-8 JSON: "{name} in that folder is damaged (it does not read as JSON)."
Result<> read_json_file(std::filesystem::path const& path);
// "2.66 GB", "480 MB", "999999 bytes": decimal units.
std::string size_text(std::uint64_t bytes);

// The clock of a copy's progress events; tests give their own.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Copies a file to `target` through "{target}.copying" in 4 MiB blocks, offering a progress event
// at most every 400 ms, synced and renamed over the target only when the bytes copied are the
// size the source had at the start ("the copy stopped part-way ({} of {} bytes)" otherwise). A
// write failure is "could not write to the disk ({})". On any failure the staging file goes and
// an old target stays as it was. Two copies to one target take turns. The bytes copied.
Result<std::uint64_t> copy_with_progress(std::filesystem::path const& source,
    std::filesystem::path const& target, std::string_view label, Progress const& progress,
    Clock const& clock = std::chrono::steady_clock::now);

// Copies the files of `source` that the filter takes (walk_matching_files) into
// "{target}.copying", each as "{label} ({k} of {n})", then puts that folder in the place of
// `target`: an old target is moved aside, the new one renamed in, and the old one removed; a
// failed rename puts the old one back. "That folder has none of the files this needs." when the
// filter takes nothing. Two copies to one target take turns. The bytes copied.
Result<std::uint64_t> copy_folder(std::filesystem::path const& source, std::filesystem::path const& target,
    std::string_view label, NameFilter const& filter, Progress const& progress,
    Clock const& clock = std::chrono::steady_clock::now);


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

// Like walk, stopping as soon as `visit` answers false.
void walk_while(Walk const& walk, std::function<bool(WalkEntry const&)> const& visit);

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

// A file a folder copy takes: its full path and its path below the copied folder as UTF-8 text
// with "/" between the parts.
struct MatchingFile {
    std::filesystem::path source;
    std::string relative;

    friend bool operator==(MatchingFile const&, MatchingFile const&) = default;
};

// The walk's reader for a folder copy: a file none of whose path parts begins with "." and whose
// relative text the filter takes. The filter is borrowed and must outlive the reader.
std::function<std::optional<MatchingFile>(WalkEntry const&)> matching_file_entry(NameFilter const& filter);
// Every such file under `root`, in walk order, links neither listed nor followed.
std::vector<MatchingFile> walk_matching_files(std::filesystem::path const& root, NameFilter const& filter);

// The entries directly in a folder (files and folders alike) in listing order, unreadable ones
// skipped; the listing's error when the folder cannot be listed.
Result<std::vector<std::filesystem::path>> folder_entries(std::filesystem::path const& folder);
// The first path whose last part (as UTF-8 text) the filter takes.
std::optional<std::filesystem::path> first_matching(
    std::span<std::filesystem::path const> paths, NameFilter const& filter);

// The origin a model loaded for a hub repository entry records: "hub", the request's repository
// (none when empty), created now.
records::Origin hub_model_entry(LoadReq const& request);
// The first entry named "mmproj….gguf".
std::optional<std::filesystem::path> find_picture_part(std::span<std::filesystem::path const> entries);

// A model file by its name: the last component ends with ".gguf" and does not begin with "mmproj"
// (both exact, case-sensitive). The entry's kind is not looked at.
bool is_model_file_name(std::filesystem::path const& path);

// The full path of the listing's next entry whose name passes is_model_file_name; none at the end.
std::optional<std::filesystem::path> matching_paths_step(std::filesystem::directory_iterator& listing);
// Every such path of the listing, in listing order.
std::vector<std::filesystem::path> matching_paths(std::filesystem::directory_iterator& listing);

} // namespace qlm::loadfile
