#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/base/json_value.hpp"
#include "core/base/record_table.hpp"
#include "core/base/result.hpp"
#include "core/config/agent_spec.hpp"

// An agent's projects as the project routes answer them.
namespace qlm::projects {

// The spec member is written as the project's settings are (default_model null when none).
struct ProjectEntry {
    std::string slug; // the project's folder name
    std::string agent; // the owning agent's slug
    config::ProjectSpec spec;
    std::filesystem::path dir;
    std::uint64_t file_count = 0;
};
// clang-format off
QLM_RECORD(ProjectEntry,
    field(&Self::slug, "slug", required),
    field(&Self::agent, "agent", required),
    field(&Self::spec, "spec", required),
    field(&Self::dir, "dir", required),
    field(&Self::file_count, "file_count", required));
// clang-format on

// Fail with "path contains invalid UTF-8 characters" when dir is not valid UTF-8; nothing is then
// appended.
Result<> project_entry_to_json(std::string& out, ProjectEntry const& entry);
Result<> project_entries_to_json(std::string& out, std::vector<ProjectEntry> const& entries);
Result<json::Value> project_entry_to_value(ProjectEntry const& entry);

} // namespace qlm::projects
