#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/record_table.hpp"
#include "core/json/json_value.hpp"

// Shapes the API answers with that hold no settings record: an agent folder found by a team scan,
// one tool of an MCP server, and the state of a runner's process. Only written.
namespace qlm::records {

// One agent sub-folder ("NAME - Role") of a team folder being scanned for import.
struct TeamScanEntry {
    std::string folder;
    std::string name;
    std::string role;
    std::string slug;
    std::optional<std::string> sysp; // the instructions file
    std::optional<std::string> memories;
    std::optional<std::string> inbox;
    std::optional<std::string> avatar;
    bool exists = false; // an agent with this slug is already present
};
// clang-format off
QLM_RECORD(TeamScanEntry,
    field(&Self::folder, "folder", required),
    field(&Self::name, "name", required),
    field(&Self::role, "role", required),
    field(&Self::slug, "slug", required),
    field(&Self::sysp, "sysp", optional),
    field(&Self::memories, "memories", optional),
    field(&Self::inbox, "inbox", optional),
    field(&Self::avatar, "avatar", optional),
    field(&Self::exists, "exists", required));
// clang-format on

// The state of a runner's process.
struct RunnerStatus {
    bool running = false;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> started_at;
    std::optional<std::string> exit;
    std::vector<std::string> log; // oldest first
};
// clang-format off
QLM_RECORD(RunnerStatus,
    field(&Self::running, "running", required),
    field(&Self::pid, "pid", optional),
    field(&Self::started_at, "started_at", optional),
    field(&Self::exit, "exit", optional),
    field(&Self::log, "log", required));
// clang-format on

// Compact text, members in the order above; a list of entries as a JSON array of them.
void scan_entry_to_json(std::string& out, TeamScanEntry const& entry);
void scan_entries_to_json(std::string& out, std::vector<TeamScanEntry> const& entries);

// As a JSON value (exit, log, pid, running, started_at); as compact text for the whole log.
json::Value runner_status_to_value(RunnerStatus const& status);
void runner_status_to_json(std::string& out, RunnerStatus const& status);

} // namespace qlm::records
