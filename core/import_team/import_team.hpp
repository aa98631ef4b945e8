#pragma once

#include "core/base/result.hpp"
#include "core/config/agent_spec.hpp"
#include "core/config/data_dir.hpp"
#include "core/engine/engine.hpp"
#include "core/json/json_value.hpp"
#include "core/records/listings.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Bringing in a team of agents from a folder on disk: one sub-folder per agent named "NAME - Role"
// with its instructions, memories, picture and Inbox, beside folders the agents share; and the
// starter team folder to copy from.
namespace qlm::import_team {

// Names and files

// A markdown file that can hold an agent's instructions: "*.md", not "readme.md", not memories.
bool is_instructions_markdown(std::string_view name);

// Each is false for a path whose metadata cannot be read, a folder, a link and a name that is not
// UTF-8; otherwise it applies its name rule.
bool is_instructions_md(std::filesystem::path const& path); // instructions.md in any case
bool is_sysp_file(std::filesystem::path const& path); // "SYSP..." and an instructions name
bool is_instructions_file(std::filesystem::path const& path);
bool is_memories_file(std::filesystem::path const& path);
bool is_image_file(std::filesystem::path const& path); // an avatar, portrait or headshot picture

// instructions.md first, else the first SYSP file, else the first instructions name, by path.
std::optional<std::filesystem::path> find_instructions(std::filesystem::path const& folder);

// Scanning

// The agent sub-folders of the team folder in path order; "{} is not a folder" when it is none.
Result<std::vector<records::TeamScanEntry>> scan(config::DataPaths const& paths, std::string_view root);
// Every other folder (but hidden ones) with the reason it is not an agent, in path order; empty when
// the team folder cannot be read.
std::vector<std::pair<std::string, std::string>> skipped_folders(std::string_view root);
// [{folder, why}, ...]
json::Value skipped_entries(std::vector<std::pair<std::string, std::string>> const& skipped);

// Importing

struct ImportReport {
    std::vector<std::string> created;
    std::vector<std::string> updated;
    std::vector<std::string> triggers;
    std::vector<std::string> roots_added;
    std::vector<std::string> notes;
};

// Makes or refreshes one agent per agent sub-folder (all, or those of `slugs`), adds the team folder
// to the tools' folders and an Inbox watcher per agent when asked, saves config.toml and reloads.
// The settings are changed on a copy that replaces the running ones only once config.toml is
// saved: a failure leaves both as they were (agent folders written before it stay).
Result<ImportReport> import(engine::Engine& engine, config::ImportTeamBody const& body);

// Writes "My Team" with one agent and a READ ME inside the folder; gives its path.
Result<std::filesystem::path> make_starter(std::string_view folder);

} // namespace qlm::import_team
