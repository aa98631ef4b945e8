#pragma once

#include "core/agents/agents.hpp"
#include "core/base/result.hpp"
#include "core/codec/record_table.hpp"
#include "core/config/agent_spec.hpp"
#include "core/json/json_value.hpp"
#include "core/records/session.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The projects of an agent: one folder per project under projects/ in the agent's folder, holding
// project.toml, instructions.md and files/. Nothing is cached.
namespace qlm::projects {

struct ProjectFile {
    std::string name;
    std::uint64_t size = 0;

    friend bool operator==(ProjectFile const&, ProjectFile const&) = default;
};
QLM_RECORD(ProjectFile, field(&Self::name, "name", required), field(&Self::size, "size", required));

struct ProjectEntry {
    std::string slug;
    // The slug of the agent it belongs to.
    std::string agent;
    config::ProjectSpec spec;
    std::filesystem::path dir;
    std::uint64_t file_count = 0;
};
QLM_RECORD(ProjectEntry, field(&Self::slug, "slug", required), field(&Self::agent, "agent", required),
    field(&Self::spec, "spec", required), field(&Self::dir, "dir", required),
    field(&Self::file_count, "file_count", required));

std::filesystem::path projects_dir(agents::AgentEntry const& agent);

// The name or slug is slugified first; "no such project: {}" with the name as given when that
// folder has no project.toml.
Result<ProjectEntry> load_spec(agents::AgentEntry const& agent, std::string_view name);
Result<ProjectEntry> load_from_folder(agents::AgentEntry const& agent, std::filesystem::path const& folder);
// Every folder with a project.toml, in byte order of the folder names; one that does not load is
// passed over.
Result<std::vector<ProjectEntry>> list_projects(agents::AgentEntry const& agent);
// Makes the folder with files/, writes project.toml and instructions.md (empty when none is given);
// refused with "A project folder named {slug} already exists." when the folder is taken.
Result<ProjectEntry> create_project(agents::AgentEntry const& agent, std::string_view name,
    config::ProjectSpec const& spec, std::optional<std::string_view> instructions = std::nullopt);
// Rewrites project.toml of an existing project; its folder and slug stay.
Result<ProjectEntry> save_spec(
    agents::AgentEntry const& agent, std::string_view name, config::ProjectSpec const& spec);
Result<> save_instructions(agents::AgentEntry const& agent, std::string_view name, std::string_view text);
// instructions.md; empty text when it cannot be read.
std::string read_instructions(ProjectEntry const& entry);
// The plain files of files/ (no folders, no links), by name, then size.
std::vector<ProjectFile> list_files(ProjectEntry const& entry);

// Per project in order: {"slug", "name", "chats": how many of the chats belong to it}.
std::vector<json::Value> project_chat_counts(
    std::vector<ProjectEntry> const& projects, std::vector<records::StoreSession> const& chats);

} // namespace qlm::projects
