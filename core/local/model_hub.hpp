#pragma once

#include "core/base/result.hpp"
#include "core/json/json_value.hpp"
#include "core/local/local_state.hpp"
#include "core/records/local_model.hpp"
#include "core/records/machine.hpp"
#include "core/threads/channel.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The model hub (Hugging Face) as the node uses it: model cards, search, a repository's files with
// their fit to this computer, and the downloads of models and picture parts. Every address is on
// the hub's base address of the runtime module (QLM_BASE_HUB in tests).
namespace qlm::local {

// The card of facts about a repository's model, members in key order: architecture, code,
// context, fit_about, license, long, maker, moe, packager, params, thinking, tools, vision.
json::Value model_card(std::string_view id, json::Value const& hub, records::MachineInfo const& machine);

// The download that writes a partial file, for the interface: the downloads table's entry under the
// file's name, else a "paused" state when the file is there, else null.
json::Value hub_file_state(std::filesystem::path const& part_path);

// Encodes a search text for the hub's query: ASCII letters, digits, "-", ".", "_" and "~" stay.
std::string hub_query_encode(std::string_view text);

// One search hit made into an entry, with what orders it.
struct SearchItem {
    std::int64_t score = 0;
    std::uint64_t downloads = 0;
    json::Value entry; // repo, name, maker, downloads, likes, updated, gated, card
};

// The entries of the hub's hits for the person's text, each hit's card stored in the cache.
std::vector<SearchItem> search_entries(LocalState const& state, std::span<json::Value const> hits,
    std::string_view query, records::MachineInfo const& machine);
// Asks the hub for GGUF repositories matching the text; the entries best first.
Result<json::Value> hub_search(LocalState const& state, std::string_view query);

// The card of each repository, in the order of the names: a cached card less than seven days old,
// else the hub's (stored), else a stale cached one; none for a name without "/" or with "..".
std::vector<std::optional<json::Value>> hub_model_cards(
    LocalState const& state, std::span<std::string const> repos);

// What a repository's file entries are made with.
struct RepoContext {
    std::string repo;
    records::MachineInfo machine;
    std::optional<std::string> mmproj_url;
};

// The entry of one top-level model file of a repository tree; none when the entry is not listed
// (a folder's file, a picture part, an importance matrix, a part of a split set).
std::optional<json::Value> repo_file_entry(
    LocalState const& state, json::Value const& tree_entry, RepoContext const& context);
std::vector<json::Value> collect_repo_files(
    LocalState const& state, std::span<json::Value const> tree, RepoContext const& context);
// The top-level picture-part files of a tree, in its order.
std::vector<std::string> gguf_paths(std::span<json::Value const> tree);
// The picture part a repository's models get: f16, else bf16, else q8_0, else the first.
std::optional<std::string> choose_picture_part(std::span<std::string const> paths);

// The model files of a repository (split sets as one entry with their parts), smallest first.
Result<std::vector<json::Value>> hub_repo_files(LocalState const& state, std::string_view repo);

// One part of a split set while its set is collected.
struct SplitPart {
    std::string path;
    std::uint32_t index = 0;
    std::uint64_t size_bytes = 0;
};

// The orders of the lists the interface shows as received; all stable.
void sort_search_results(std::vector<SearchItem>& items);
void sort_repo_files(std::vector<json::Value>& files);
void sort_split_parts(std::vector<SplitPart>& parts);

// Downloads one model file into the models folder: refused for a name that is not a model file
// name, "Already installed" when it is there, else fetched into "{file}.part", checked to read as
// a model, renamed into place and given its meta record.
Result<> download_model(LocalState const& state, std::string_view url, std::string_view file,
    records::Origin const& origin, std::optional<std::string> const& display_name,
    std::uint64_t expected_size, ChannelSender<json::Value> const& progress);
// Downloads the picture part of an installed model from the catalogue's, the record's or its hub
// repository's address.
Result<> download_picture_part(
    LocalState& state, std::string_view file, ChannelSender<json::Value> const& progress);

inline constexpr char NO_PICTURE_PART[] = "its publisher has no picture part for this model";
inline constexpr char NOT_A_REPOSITORY_NAME[] = "not a repository name";

} // namespace qlm::local
