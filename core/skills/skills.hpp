#pragma once

#include "core/agents/agents.hpp"
#include "core/base/result.hpp"
#include "core/codec/record_table.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Skills: folders holding a SKILL.md whose front matter names the skill and says in one line what
// it is for. Shared skills live in skills/ of the account folder, an agent's own in skills/ of its
// folder. Skills are read afresh each time; only a skills folder's absence is kept, with its
// parent's stamp.
namespace qlm::skills {

struct SkillInfo {
    std::string name;
    std::string description;
    std::filesystem::path dir;
    // "shared" or "agent".
    std::string scope;

    friend bool operator==(SkillInfo const&, SkillInfo const&) = default;
};

// One skill of the skills listing, with the agents that may use it.
struct SkillListEntry {
    std::string name;
    std::string description;
    std::filesystem::path dir;
    std::string scope;
    std::vector<std::string> agents;
};
QLM_RECORD(SkillListEntry, field(&Self::name, "name", required),
    field(&Self::description, "description", required), field(&Self::dir, "dir", required),
    field(&Self::scope, "scope", required), field(&Self::agents, "agents", required));

struct SkillText {
    std::string name;
    std::string description;
    std::string body;
};

// The name, description and body of a SKILL.md; a file without a name in its front matter is
// named after its folder.
SkillText parse_skill(std::string_view text, std::string_view folder_name);
// A front-matter value as written: quoted when it holds ":" or "#" or starts with a quote.
std::string quoted(std::string_view value);

// The skill folders of a folder in byte order of their names; empty when it cannot be listed.
std::vector<SkillInfo> scan_folder(std::filesystem::path const& folder, std::string_view scope);
// How many times a skills folder has been read or looked for, for the tests that count work.
std::uint64_t folder_reads();
std::vector<SkillInfo> shared_skills(std::filesystem::path const& account_dir);
// The shared skills, then the agent's own.
std::vector<SkillInfo> all_for_agent(
    std::filesystem::path const& account_dir, agents::AgentEntry const& agent);
// The agent's own skills and the shared skills its tools list grants.
std::vector<SkillInfo> skills_for_agent(
    std::filesystem::path const& account_dir, agents::AgentEntry const& agent);
// The system prompt's skills section; empty for no skills.
std::string prompt_section(std::vector<SkillInfo> const& skills);
// What builtin__skills__load answers: the whole SKILL.md and a note of the folder's other files.
Result<std::string> load_for_agent(
    std::filesystem::path const& account_dir, agents::AgentEntry const& agent, std::string_view name);
Result<SkillText> read_skill(std::filesystem::path const& account_dir, std::string_view name);
// The name a skill is saved under: trimmed, each line break a space, so that a name never adds a
// line of its own to the front matter.
std::string clean_name(std::string_view name);
// The lock of the shared skills' names (the skills folder of the account folder): every write that
// makes, moves or removes a shared skill's folder, or writes its SKILL.md, holds it, so that a name
// is looked for and claimed in one step. Taken before an agent's lock and a file's.
fs::FileLock lock_shared_skills(std::filesystem::path const& account_dir);
// Writes a shared skill, moving its folder when a former name is given and the name's folder
// differs; under the skills' lock.
Result<> save_skill(std::filesystem::path const& account_dir, std::optional<std::string_view> former_name,
    std::string_view name, std::string_view description, std::string_view body);
// The SKILL.md of a skill made from a chat, replacing one there: skills/<name> of the account folder
// under the skills' lock, or skills/<name> of the agent's folder under the agent's lock ("no such
// agent: {}" when it is gone). Gives the file's path.
Result<std::filesystem::path> write_shared_skill_file(
    std::filesystem::path const& account_dir, std::string_view name, std::string_view text);
Result<std::filesystem::path> write_agent_skill_file(
    agents::AgentEntry const& agent, std::string_view name, std::string_view text);
// Copies a skill folder, or a folder of skill folders, into skills/ under the skills' lock, each
// into a folder it claims (one there already is refused); gives the imported names.
Result<std::vector<std::string>> import_skills(
    std::filesystem::path const& account_dir, std::filesystem::path const& source);
// Copies folders and plain files; links and other entries are passed over.
Result<> copy_folder(std::filesystem::path const& source, std::filesystem::path const& target);
std::optional<SkillInfo> find_by_folder(
    std::vector<SkillInfo> const& skills, std::filesystem::path const& folder);

// "*", "skill:*" or "skill:{name}" in the agent's tools list.
bool agent_may_use_skill(std::string_view name, agents::AgentEntry const& agent);
// "*" or "skill:{name}" ("skill:*" does not count).
bool agent_has_skill(std::vector<std::string> const& tools, std::string_view name);
std::vector<SkillListEntry> skill_entries(
    std::vector<SkillInfo> const& skills, std::vector<agents::AgentEntry> const& agents);

} // namespace qlm::skills
