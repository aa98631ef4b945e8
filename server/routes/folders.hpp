#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The folders shared with the agents' file tools (/api/folders), and the browsing of this
// computer's disk by the interface that runs on it (/api/fs): its folders, and a dropped file.
namespace qlm::api {

using server::http::Request;
using server::http::Response;

Response get_folders(engine::SharedEngine const& engine, Request& request);
Response post_folders(engine::SharedEngine const& engine, Request& request);
Response get_fs_dirs(engine::SharedEngine const& engine, Request& request);
Response get_fs_file(engine::SharedEngine const& engine, Request& request);

// A dropped file larger than this is refused; a chat takes nothing bigger.
inline constexpr std::uint64_t DROPPED_FILE_LIMIT = 209'715'200;

// The steps of a folder listing that GET /api/fs/dirs runs. Entry facts are read with links
// followed; a name that begins with "." is left out unless `hidden`.

// The name of the listing's next entry that is a folder.
std::optional<std::string> subfolder_names_step(std::filesystem::directory_iterator& listing, bool hidden);
std::vector<std::string> subfolder_names(std::filesystem::directory_iterator& listing, bool hidden);

// The name and size of the listing's next entry that is a file. The size is the one the listing
// gives for the entry, which on Linux is that of what a link leads to.
std::optional<std::pair<std::string, std::uint64_t>> folder_file_names_step(
    std::filesystem::directory_iterator& listing, bool hidden);
std::vector<std::pair<std::string, std::uint64_t>> folder_file_names(
    std::filesystem::directory_iterator& listing, bool hidden);

// The repository ids of GET /api/local/cards: the text cut at every ",", each piece trimmed; a
// piece holding "/" is the next id (taken from the front of `rest`), others are dropped.
std::optional<std::string> local_card_ids_step(std::string_view& rest);
// At most the first 30 such ids, in text order.
inline constexpr std::size_t LOCAL_CARD_IDS_MAX = 30;
std::vector<std::string> local_card_ids(std::string_view text);

} // namespace qlm::api
