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
#include <variant>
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
// Locks. Taken in this order and never the other way round: the names' lock, then one agent's,
// then a file's own (which the locked writes of fs take). Each is taken by the function that
// writes, never by its callers.

// The lock of the agents folder's names: held while a name is looked for and claimed (an agent
// made, an edit's name checked, an agent brought back from the bin), so that of two makers of one
// slug or one name only one gets it.
fs::FileLock lock_names(config::DataPaths const& paths);
// The one lock of an agent in this process, which is the lock of its folder: every write to the
// folder (its spec, prompt, memory, avatar, skills and projects, its import, deletion and return)
// holds it, so that none of them comes between the read and the write of another, and nothing is
// written to an agent after its folder has gone.
fs::FileLock lock_agent(std::filesystem::path const& folder);
// lock_agent, refused with "no such agent: {slug}" when the folder holds no agent.toml (so that a
// write under it never makes the folder of an agent that is gone).
Result<fs::FileLock> lock_existing_agent(std::filesystem::path const& folder, std::string_view slug);

// Saving

// What agent.toml becomes, given the spec stored there (none when the agent is new).
using SpecShape = std::function<config::AgentSpec(std::optional<config::AgentSpec> const& stored)>;
// Writes the agent under the names' lock and its own: agent.toml as `shape` makes it, prompt.md (the
// given prompt, else "You are {name}, {role}.\n" when there is none yet) and an empty memory.md
// when missing; gives the agent as read back. Makes the agent when it is not there; a new agent
// that cannot be written whole leaves no folder. A stored agent.toml that cannot be read or
// parsed is refused, never written over.
Result<AgentEntry> write_agent(config::DataPaths const& paths, std::string_view slug, SpecShape const& shape,
    std::optional<std::string_view> prompt = std::nullopt);
// write_agent with the spec as given, whatever was stored.
Result<AgentEntry> save_spec(config::DataPaths const& paths, std::string_view slug,
    config::AgentSpec const& spec, std::optional<std::string_view> prompt = std::nullopt);

// Another agent whose trimmed name is the same, letter case aside: its trimmed name and slug.
struct NameTaken {
    std::string name;
    std::string slug;
};
// An agent already stands under the slug a create asked for.
struct SlugTaken { };
using Saved = std::variant<AgentEntry, NameTaken, SlugTaken>;
// The first agent, in folder order, whose trimmed name is `name`'s, letter case aside; the agent
// whose folder name is `pass_over` does not count.
std::optional<NameTaken> name_taken(
    std::vector<AgentEntry> const& agents, std::string_view name, std::optional<std::string_view> pass_over);
// A new agent: refused when another has its name, then when its slug has an agent; the checks and
// the write are one step under the names' lock.
Result<Saved> create_agent(config::DataPaths const& paths, std::string_view slug,
    config::AgentSpec const& spec, std::optional<std::string_view> prompt);
// An edit (or a new agent under that slug): refused when another agent has the name `shape` gives;
// the check and the write are one step under the names' lock.
Result<Saved> edit_agent(config::DataPaths const& paths, std::string_view slug, SpecShape const& shape);

// Changes an existing agent's spec under its lock: agent.toml is read, given to `change` and, when
// `change` says it changed the spec, written back. "no such agent: {}" when the agent is gone;
// nothing is made then.
using SpecChange = std::function<bool(config::AgentSpec& spec)>;
Result<> update_spec(config::DataPaths const& paths, std::string_view slug, SpecChange const& change);

// The avatar of an existing agent: every avatar.<png|jpg|jpeg|webp|svg> removed, then
// avatar.<extension> written, under the agent's lock; "no such agent: {}" when it is gone.
Result<> set_avatar(config::DataPaths const& paths, std::string_view slug, std::string_view extension,
    std::string_view bytes);
// Writes one file of an existing agent's folder (a plain name, no folder) under the agent's lock;
// "no such agent: {}" when it is gone.
Result<> write_agent_file(
    config::DataPaths const& paths, std::string_view slug, std::string_view name, std::string_view bytes);
// Writes memory.md with the text when it holds nothing but white space (or is missing), all under
// the agent's lock, so that a line remembered meanwhile is never written over. Gives whether it
// wrote; "no such agent: {}" when the agent is gone.
Result<bool> fill_blank_memory(config::DataPaths const& paths, std::string_view slug, std::string_view text);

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
// Appends the text as it is to an existing agent's memory.md; "no such agent: {}" when it is gone.
Result<> append_memory(config::DataPaths const& paths, std::string_view slug, std::string_view text);
// Replaces prompt.md of an existing agent; "no such agent: {}" when there is none.
Result<> write_prompt(config::DataPaths const& paths, std::string_view slug, std::string_view text);

// team-memory.md of the account folder; none when it cannot be read.
std::optional<std::string> read_team_memory(std::filesystem::path const& account_dir);
// Appends "- [{name}] {fact}\n"; refused for an agent that may not write the team memory. The
// append holds the file's lock, as every rewrite of it does.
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

} // namespace qlm::agents

// The tools of an agent that directs other agents.
namespace qlm::team {

// None when the agent directs nobody; else builtin__team__delegate and builtin__team__continue.
std::vector<chat::ToolDef> team_tools(config::DataPaths const& paths, agents::AgentEntry const& agent);

} // namespace qlm::team
