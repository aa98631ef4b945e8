#pragma once

#include "core/codec/record_table.hpp"
#include "core/config/agent_spec.hpp"
#include "server/bodies/decoder.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

// The bodies of the agent, project, shared-folder and team-import routes.
namespace qlm::bodies {

// POST /api/agents.
struct CreateAgent {
    std::string slug;
    config::AgentSpec spec;
    // The agent's instructions, its prompt.md.
    std::optional<std::string> prompt;

    friend bool operator==(CreateAgent const&, CreateAgent const&) = default;
};
QLM_RECORD(CreateAgent, field(&Self::slug, "slug", required), field(&Self::spec, "spec", required),
    field(&Self::prompt, "prompt", optional));

// POST /api/agents/:slug/projects.
struct CreateProject {
    std::string name;
    std::string description;
    std::optional<std::string> default_model;
    // The project's instructions.md.
    std::optional<std::string> instructions;

    friend bool operator==(CreateProject const&, CreateProject const&) = default;
};
QLM_RECORD(CreateProject, field(&Self::name, "name", required),
    field(&Self::description, "description", defaulted),
    field(&Self::default_model, "default_model", optional),
    field(&Self::instructions, "instructions", optional));

// POST /api/agents/:slug/projects/:proj/delete: chat id to true keeps that chat among the agent's
// chats; every other chat of the project goes to the bin with it.
struct ProjectDelete {
    std::map<std::string, bool> keep;

    friend bool operator==(ProjectDelete const&, ProjectDelete const&) = default;
};
QLM_RECORD(ProjectDelete, field(&Self::keep, "keep", defaulted));

// POST /api/folders: the whole new list of shared folders.
struct FoldersSet {
    std::vector<std::string> folders;

    friend bool operator==(FoldersSet const&, FoldersSet const&) = default;
};
QLM_RECORD(FoldersSet, field(&Self::folders, "folders", required));

// POST /api/agents/import-team/scan, /skipped and /starter.
struct ScanBody {
    std::string root;

    friend bool operator==(ScanBody const&, ScanBody const&) = default;
};
QLM_RECORD(ScanBody, field(&Self::root, "root", required));

// POST /api/agents/import-team; the team import reads it as it comes.
using ImportTeamBody = config::ImportTeamBody;

} // namespace qlm::bodies

QLM_BODY_DECODER(qlm::bodies::CreateAgent);
QLM_BODY_DECODER(qlm::bodies::CreateProject);
QLM_BODY_DECODER(qlm::bodies::ProjectDelete);
QLM_BODY_DECODER(qlm::bodies::FoldersSet);
QLM_BODY_DECODER(qlm::bodies::ScanBody);
QLM_BODY_DECODER(qlm::bodies::ImportTeamBody);
