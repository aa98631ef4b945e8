#pragma once

#include "core/base/result.hpp"
#include "core/codec/record_table.hpp"
#include "core/config/data_dir.hpp"
#include "core/json/json_value.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The accounts known on this computer (accounts/index.json), the account folder to open at start
// (accounts/current), and the node id that every account folder of the computer shares (node-id).
namespace qlm::config {

struct AccountEntry {
    std::string id;
    std::string email;
    std::string name;
    std::string folder;
    // RFC 3339 in UTC.
    std::string last_used;

    friend bool operator==(AccountEntry const&, AccountEntry const&) = default;
};
QLM_RECORD(AccountEntry, field(&Self::id, "id", required), field(&Self::email, "email", defaulted),
    field(&Self::name, "name", defaulted), field(&Self::folder, "folder", required),
    field(&Self::last_used, "last_used", defaulted));

Result<AccountEntry> account_entry_from_json(std::string_view text);
Result<std::vector<AccountEntry>> account_list_from_json(std::string_view text);
// The list as index.json holds it: pretty, two spaces per level, no line feed at the end.
std::string account_list_to_json(std::vector<AccountEntry> const& entries);

std::filesystem::path account_index_path(std::filesystem::path const& data_root);

// The entries of accounts/index.json. A missing file is an empty list. An entry that cannot be
// read is left out with a warning and the others are kept, so that the next write keeps them too;
// a file that is no JSON array gives an empty list with a warning.
std::vector<AccountEntry> read_account_index(DataPaths const& paths);
// Creates accounts/ and replaces index.json whole. A failure is logged and otherwise ignored.
void write_account_index(std::filesystem::path const& data_root, std::vector<AccountEntry> const& entries);
void write_account_index(DataPaths const& paths, std::vector<AccountEntry> const& entries);

// Writes the folder name into accounts/current, creating accounts/ first.
Result<> set_current_account(DataPaths const& paths, std::string_view folder);
// Checks the name ("bad account folder name"), creates accounts/<name>/agents and gives the paths
// of that account folder, after finishing or undoing a restore of it that an ended process left
// half-way. accounts/current and index.json are not touched.
Result<DataPaths> make_account_folder(DataPaths const& paths, std::string_view folder);
// The names of the folders in accounts/ (links followed), as the system lists them.
std::vector<std::string> list_account_folders(DataPaths const& paths);
// The account id's ASCII letters, digits, "-" and "_", at most 48 of them; "account" for none.
std::string account_folder_for(std::string_view account_id);

inline constexpr char NODE_ID_FILE_NAME[] = "node-id";

// The node id in the data root's node-id file, trimmed; none when it is missing, unreadable or
// empty.
std::optional<std::string> read_node_id(DataPaths const& paths);
// Replaces the node-id file with the id, without a line end.
Result<> write_node_id(DataPaths const& paths, std::string_view id);

} // namespace qlm::config
