#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qlm::api {

// Whether a web file name may be looked up in a folder at all: split at "/", no part is empty or
// "..", and no part holds "\" or ":". Anything else could name a place outside the folder.
bool is_plain_web_name(std::string_view name);

// The bytes of the named web file from the first override folder that has it: the folder named by
// ZK_WEB_DIR (when it is set to a non-empty UTF-8 text; read at every call), then "web-live" in
// the data root. Never the folders shared with the agents: a file an agent writes there must not
// become the node's own page. Every read goes to the disk, so edits show at once. A name that is
// not plain is never looked up; a file that cannot be read counts as absent. Never fails.
std::optional<std::string> web_dir(std::filesystem::path const& data_root, std::string_view name);

// The person's own picture in the account folder: me/avatar. with png, jpg, jpeg, webp or svg, the
// first that is a file (a folder of that name is passed over); none when there is none.
std::optional<std::filesystem::path> find_my_avatar(std::filesystem::path const& account_dir);

} // namespace qlm::api
