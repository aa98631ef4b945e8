#pragma once

#include "core/base/result.hpp"
#include "core/codec/record_table.hpp"
#include "core/config/data_dir.hpp"
#include "core/config/provider_settings.hpp"
#include "core/json/json_value.hpp"
#include "core/toml/toml_io_error.hpp"
#include "core/toml/toml_io_value.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The two settings records that live in files of their own: an agent's agent.toml and a project's
// project.toml (agents/<slug>/projects/<project slug>/project.toml). Every key is a plain value at
// the top level of its file.
namespace qlm::config {

struct AgentSpec {
    std::string name;
    std::string role;
    std::optional<std::string> default_model;
    // Empty allows every model; "provider/*" every model of a provider.
    std::vector<std::string> allowed_models;
    std::optional<Locality> locality;
    // The node id of the computer the agent lives on.
    std::optional<std::string> home;
    // None: every shared folder; an empty list: none at all.
    std::optional<std::vector<std::string>> folders;
    std::vector<std::string> tools;
    bool can_write_team_memory = false;
    bool can_read_team_memory = true;
    std::optional<std::string> voice;
    std::vector<std::string> directs;
    std::string summary;
    std::optional<std::string> desktop_mode;
    std::optional<std::string> office;

    friend bool operator==(AgentSpec const&, AgentSpec const&) = default;
};
QLM_RECORD(AgentSpec, field(&Self::name, "name", required), field(&Self::role, "role", defaulted),
    field(&Self::default_model, "default_model", defaulted),
    field(&Self::allowed_models, "allowed_models", defaulted), field(&Self::locality, "locality", defaulted),
    field(&Self::home, "home", defaulted, skip_none), field(&Self::folders, "folders", defaulted, skip_none),
    field(&Self::tools, "tools", defaulted),
    field(&Self::can_write_team_memory, "can_write_team_memory", defaulted),
    field(&Self::can_read_team_memory, "can_read_team_memory", defaulted(true)),
    field(&Self::voice, "voice", defaulted), field(&Self::directs, "directs", defaulted),
    field(&Self::summary, "summary", defaulted),
    field(&Self::desktop_mode, "desktop_mode", defaulted, skip_none),
    field(&Self::office, "office", defaulted, skip_none));

struct ProjectSpec {
    std::string name;
    std::string description;
    std::optional<std::string> default_model;
    bool archived = false;

    friend bool operator==(ProjectSpec const&, ProjectSpec const&) = default;
};
QLM_RECORD(ProjectSpec, field(&Self::name, "name", required),
    field(&Self::description, "description", defaulted),
    field(&Self::default_model, "default_model", defaulted), field(&Self::archived, "archived", defaulted));

// The body of POST /api/agents/:slug/delete: what becomes of the agent's projects, chats and
// memory. A choice is "delete" or the slug of the agent that takes the work over; read only.
struct AgentDelete {
    std::map<std::string, std::string> projects;
    std::map<std::string, std::string> chats;
    std::optional<std::string> memory_to;

    friend bool operator==(AgentDelete const&, AgentDelete const&) = default;
};
QLM_RECORD(AgentDelete, field(&Self::projects, "projects", defaulted),
    field(&Self::chats, "chats", defaulted), field(&Self::memory_to, "memory_to", defaulted));

// The body of POST /api/agents/import-team: the team folder, the agents of it to import (empty:
// all), whether each agent's Inbox gets a folder-watch automation, and the model of new agents.
struct ImportTeamBody {
    std::string root;
    std::vector<std::string> slugs;
    // One folder-watch automation on each imported agent's Inbox; on unless the body says false.
    bool triggers = true;
    // None: the app's default model.
    std::optional<std::string> default_model;

    friend bool operator==(ImportTeamBody const&, ImportTeamBody const&) = default;
};
QLM_RECORD(ImportTeamBody, field(&Self::root, "root", required), field(&Self::slugs, "slugs", defaulted),
    field(&Self::triggers, "triggers", defaulted(true)),
    field(&Self::default_model, "default_model", optional));

inline constexpr char AGENT_FILE_NAME[] = "agent.toml";
inline constexpr char PROJECT_FILE_NAME[] = "project.toml";

} // namespace qlm::config

// The agents and projects subsystems read and write the files through these.
namespace qlm::agents {

toml::Decoded<config::AgentSpec> agent_spec_from_toml(toml::Value const& value);
std::string agent_spec_to_toml(config::AgentSpec const& spec);

// An object, or an array that holds at least the name.
Result<config::AgentSpec> agent_spec_from_json(std::string_view text);
// Appends compact text: `default_model`, `locality` and `voice` as null when absent; `home`,
// `folders`, `desktop_mode` and `office` only when present.
void agent_spec_to_json(std::string& out, config::AgentSpec const& spec);
Result<config::AgentDelete> agent_delete_from_json(std::string_view text);

} // namespace qlm::agents

namespace qlm::projects {

toml::Decoded<config::ProjectSpec> project_spec_from_toml(toml::Value const& value);
std::string project_spec_to_toml(config::ProjectSpec const& spec);

Result<config::ProjectSpec> project_spec_from_json(std::string_view text);
// Appends compact text, `default_model` as null when absent; the value has the same members.
void project_spec_to_json(std::string& out, config::ProjectSpec const& spec);
json::Value project_spec_to_value(config::ProjectSpec const& spec);

} // namespace qlm::projects
