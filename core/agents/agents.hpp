#pragma once

#include "core/base/result.hpp"
#include "core/chat/chat.hpp"
#include "core/codec/record_table.hpp"
#include "core/config/agent_spec.hpp"
#include "core/config/data_dir.hpp"
#include "core/fs/fs.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The agents of an account: one folder per agent under agents/, named by its slug, holding
// agent.toml, prompt.md, memory.md and an avatar picture; beside them team-memory.md. An agent and
// the texts of its prompt are kept once read, and read again when the stamps of the files they come
// from (identity, size, change times) differ.
namespace qlm::agents {

inline constexpr char LOG_TARGET[] = "zk_core::agents";

struct AgentEntry {
    std::string slug;
    config::AgentSpec spec;
    std::filesystem::path dir;
    bool has_avatar = false;
    // The avatar's last-write time in whole milliseconds since the Unix epoch.
    std::optional<std::uint64_t> avatar_v;
};
// The agent routes' answer form: spec is written by the AgentSpec table, which leaves home,
// folders, desktop_mode and office out when they are none.
QLM_RECORD(AgentEntry, field(&Self::slug, "slug", required), field(&Self::spec, "spec", required),
    field(&Self::dir, "dir", required), field(&Self::has_avatar, "has_avatar", required),
    field(&Self::avatar_v, "avatar_v", defaulted, skip_none));

// Loading and saving

// The agent of a folder: its agent.toml read and parsed, the avatar looked up.
Result<AgentEntry> load_from_folder(std::filesystem::path const& folder);
// The slug or name is slugified first; "no such agent: {}" when that folder has no agent.toml.
Result<AgentEntry> load_spec(config::DataPaths const& paths, std::string_view slug);
// Every folder with an agent.toml, in byte order of the folder names. One that does not load is
// logged and passed over. The list is kept with a watch on the folders: a list after another
// looks again only at the folders that changed in between, however many agents there are.
Result<std::vector<AgentEntry>> list_agents(config::DataPaths const& paths);
// The same list as it is kept, shared rather than copied: a caller that only reads it (and lists
// often) takes this. Neither the list nor an agent in it ever changes; a change of the agents makes
// a new list, sharing the agents that stayed the same.
using ListedAgent = std::shared_ptr<AgentEntry const>;
using AgentList = std::shared_ptr<std::vector<ListedAgent> const>;
Result<AgentList> kept_agents(config::DataPaths const& paths);

// How often, in this process, an agent's folder has been looked at (its files statted) and an
// agent.toml parsed: what the kept agents spare, for the tests that hold it down.
struct LoadCounts {
    std::uint64_t looked_at = 0;
    std::uint64_t parsed = 0;
};
LoadCounts load_counts();
// Writes agent.toml, prompt.md (the given prompt, else "You are {name}, {role}.\n" when there is
// none yet) and an empty memory.md when missing, under the agent's lock; gives the agent as read
// back. Makes the agent when it is not there.
Result<AgentEntry> save_spec(config::DataPaths const& paths, std::string_view slug,
    config::AgentSpec const& spec, std::optional<std::string_view> prompt = std::nullopt);

// The one lock of an agent in this process, which is the lock of its agent.toml: every change of
// the agent's spec, its saves, the writes of its files and its deletion take it, so that none of
// them comes between the read and the write of another, and nothing is written to an agent after
// its folder has gone.
fs::FileLock lock_agent(std::filesystem::path const& folder);
// lock_agent, refused with "no such agent: {slug}" when the folder holds no agent.toml (so that a
// write under it never makes the folder of an agent that is gone).
Result<fs::FileLock> lock_existing_agent(std::filesystem::path const& folder, std::string_view slug);
// Changes an existing agent's spec under its lock: agent.toml is read, given to `change` and, when
// `change` says it changed the spec, written back. "no such agent: {}" when the agent is gone;
// nothing is made then.
using SpecChange = std::function<bool(config::AgentSpec& spec)>;
Result<> update_spec(config::DataPaths const& paths, std::string_view slug, SpecChange const& change);

// The agents of a chat, loaded one at a time as they are asked for: the first slug, then the
// others in order. Slugs that do not load are passed over.
class LoadedAgents {
public:
    LoadedAgents(config::DataPaths paths, std::optional<std::string> first, std::vector<std::string> others);
    std::optional<AgentEntry> next();

private:
    config::DataPaths m_paths;
    std::vector<std::string> m_slugs;
    std::size_t m_next = 0;
};
LoadedAgents next_loaded_agent(
    config::DataPaths paths, std::optional<std::string> first, std::vector<std::string> others);

// The first of avatar.png, avatar.jpg, avatar.jpeg, avatar.webp and avatar.svg that exists.
std::optional<std::filesystem::path> avatar_file(std::filesystem::path const& folder);

// Prompt and memory

// prompt.md and memory.md; empty text when missing or unreadable.
std::string read_prompt(AgentEntry const& agent);
std::string read_memory(AgentEntry const& agent);
// prompt.md, then the memory and the team memory under their headings when they are not blank
// (the team memory only for an agent that may read it).
std::string prompt_with_memory(AgentEntry const& agent, std::optional<std::string> const& team_memory);
// Appends the fact, trailing white space removed, as one line of memory.md; "no such agent: {}"
// when the agent is gone.
Result<> remember(AgentEntry const& agent, std::string_view fact);
// Replaces prompt.md of an existing agent; "no such agent: {}" when there is none.
Result<> write_prompt(config::DataPaths const& paths, std::string_view slug, std::string_view text);

// team-memory.md of the account folder; none when it cannot be read.
std::optional<std::string> read_team_memory(std::filesystem::path const& account_dir);
// Appends "- [{name}] {fact}\n"; refused for an agent that may not write the team memory. It
// holds the file's fs::FileLock while it appends, as fs::update_file does while it rewrites.
Result<> remember_team(config::DataPaths const& paths, AgentEntry const& agent, std::string_view fact);

// Whether the agent's allowed_models let it use "provider/model".
bool allows_model(config::AgentSpec const& spec, std::string_view model_ref);

// Files

// The entries of a folder in byte order of their names.
Result<std::vector<std::filesystem::path>> sorted_entries(std::filesystem::path const& folder);
// The whole text of a file; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(std::filesystem::path const& path);
// read_text, kept while the file's stamp stays the same.
std::optional<std::string> read_text_kept(std::filesystem::path const& path);
// Replaces the file whole through a uniquely named temporary file, holding the path's FileLock.
// Not for agent.toml, whose lock is the agent's.
Result<> replace_file(std::filesystem::path const& path, std::string_view text);

} // namespace qlm::agents

// The tools of an agent that directs other agents.
namespace qlm::team {

// None when the agent directs nobody; else builtin__team__delegate and builtin__team__continue.
std::vector<chat::ToolDef> team_tools(config::DataPaths const& paths, agents::AgentEntry const& agent);

} // namespace qlm::team
