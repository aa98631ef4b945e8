/*
 * Keeps an agent's projects as folders on disk and reads them afresh on every call, with no state
 * shared in memory. A project name becomes a slug, the slug a folder, and the project.toml in it
 * decides whether the project exists. Calls that write take the agent's lock first and hold it
 * until they return, while plain reads take none. Loading also counts the files, and creating or
 * saving a spec ends by loading the folder again, so callers get what is on disk.
 */
#include "core/projects/projects.hpp"

#include "core/base/text.hpp"
#include "core/config/data_dir.hpp"
#include "core/fs/fs.hpp"
#include "core/log/log.hpp"
#include "core/toml/toml.hpp"
#include "core/util/text_pieces.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <system_error>
#include <tuple>

namespace qlm::projects {

namespace stdfs = std::filesystem;

namespace {

constexpr char LOG_TARGET[] = "zk_core::projects";
constexpr char INSTRUCTIONS_FILE_NAME[] = "instructions.md";

// Follows links, so a link whose target is gone counts as absent, as does a path whose status
// cannot be read.
bool exists_entry(stdfs::path const& path)
{
    std::error_code code;
    return stdfs::status(path, code).type() != stdfs::file_type::not_found && !code;
}

// The project folder of a name; none when its slug is empty, so that no outside text reaches a
// path.
std::optional<stdfs::path> folder_of(agents::AgentEntry const& agent, std::string_view name)
{
    auto slug = util::slugify(name);
    if (!config::is_valid_slug(slug))
        return std::nullopt;
    return projects_dir(agent) / slug;
}

Result<> write_spec(stdfs::path const& folder, config::ProjectSpec const& spec)
{
    return fs::replace_file(folder / config::PROJECT_FILE_NAME, project_spec_to_toml(spec));
}

} // namespace

stdfs::path projects_dir(agents::AgentEntry const& agent)
{
    return agent.dir / "projects";
}

Result<ProjectEntry> load_spec(agents::AgentEntry const& agent, std::string_view name)
{
    auto folder = folder_of(agent, name);
    if (!folder || !exists_entry(*folder / config::PROJECT_FILE_NAME))
        return failf(ErrorKind::NotFound, "no such project: {}", name);
    return load_from_folder(agent, *folder);
}

// The slug comes from the folder name and not from the spec, so a project whose spec gives it
// another name is still found under the old slug.
Result<ProjectEntry> load_from_folder(agents::AgentEntry const& agent, stdfs::path const& folder)
{
    auto text = QLM_TRY(fs::read_file(folder / config::PROJECT_FILE_NAME));
    ProjectEntry entry;
    entry.spec = QLM_TRY(toml::decode_document<config::ProjectSpec>(text));
    entry.slug = text::to_valid_utf8(folder.filename().string());
    entry.agent = agent.slug;
    entry.dir = folder;
    // list_files reads entry.dir, so dir has to be set before this call. The count is a snapshot
    // from load time.
    entry.file_count = list_files(entry).size();
    return entry;
}

Result<std::vector<ProjectEntry>> list_projects(agents::AgentEntry const& agent)
{
    auto root = projects_dir(agent);
    std::vector<ProjectEntry> projects;
    // An agent without a projects folder has an empty list, not an error; failing to read an
    // existing folder is an error.
    if (!exists_entry(root))
        return projects;
    auto folders = QLM_TRY(agents::sorted_entries(root));
    for (auto const& folder : folders) {
        std::error_code type_code;
        if (!stdfs::is_directory(folder, type_code) || !exists_entry(folder / config::PROJECT_FILE_NAME))
            continue;
        // One project.toml that does not decode costs only its own entry: it is logged and the
        // rest are still listed.
        auto entry = load_from_folder(agent, folder);
        if (!entry) {
            log::warn(LOG_TARGET, "skipping project at {}: {}", folder.string(), entry.error().full_text());
            continue;
        }
        projects.push_back(std::move(*entry));
    }
    return projects;
}

Result<ProjectEntry> create_project(agents::AgentEntry const& agent, std::string_view name,
    config::ProjectSpec const& spec, std::optional<std::string_view> instructions)
{
    auto folder = folder_of(agent, name);
    if (!folder)
        return fail("project name is empty", ErrorKind::InvalidInput);
    // A project is never made inside an agent that is gone.
    auto const lock = QLM_TRY(agents::lock_existing_agent(agent.dir, agent.slug));
    // Another project (or whatever else) in the folder keeps its project.toml.
    if (exists_entry(*folder))
        return failf(
            ErrorKind::Exists, "A project folder named {} already exists.", folder->filename().string());
    // project.toml comes after the folder; until it is there, load_spec answers "no such project"
    // and list_projects passes the folder by.
    QLM_TRY(fs::create_folders(*folder / "files"));
    QLM_TRY(write_spec(*folder, spec));
    auto instructions_path = *folder / INSTRUCTIONS_FILE_NAME;
    if (instructions)
        QLM_TRY(fs::replace_file(instructions_path, *instructions));
    else if (!exists_entry(instructions_path))
        QLM_TRY(fs::replace_file(instructions_path, ""));
    return load_from_folder(agent, *folder);
}

Result<ProjectEntry> save_spec(
    agents::AgentEntry const& agent, std::string_view name, config::ProjectSpec const& spec)
{
    auto const lock = QLM_TRY(agents::lock_existing_agent(agent.dir, agent.slug));
    // Loading under the lock proves the project is still there. It also means that a project.toml
    // that does not decode stops the save.
    auto entry = QLM_TRY(load_spec(agent, name));
    QLM_TRY(write_spec(entry.dir, spec));
    return load_from_folder(agent, entry.dir);
}

Result<> save_instructions(agents::AgentEntry const& agent, std::string_view name, std::string_view text)
{
    auto const lock = QLM_TRY(agents::lock_existing_agent(agent.dir, agent.slug));
    // Only entry.dir is used, but the load makes a missing project fail here instead of gaining a
    // stray instructions file.
    auto entry = QLM_TRY(load_spec(agent, name));
    return fs::replace_file(entry.dir / INSTRUCTIONS_FILE_NAME, text);
}

std::string read_instructions(ProjectEntry const& entry)
{
    return agents::read_text(entry.dir / INSTRUCTIONS_FILE_NAME).value_or("");
}

std::vector<ProjectFile> list_files(ProjectEntry const& entry)
{
    std::vector<ProjectFile> files;
    std::error_code code;
    // If files/ is missing, code is set at once and the list is empty; an error midway ends the
    // loop and keeps what was gathered.
    for (auto it = stdfs::directory_iterator(entry.dir / "files", code);
         !code && it != stdfs::directory_iterator(); it.increment(code)) {
        std::error_code entry_code;
        // Looks at the entry itself, not at a link's target, so that links can be told apart and
        // left out.
        auto status = it->symlink_status(entry_code);
        if (entry_code || status.type() == stdfs::file_type::directory
            || status.type() == stdfs::file_type::symlink)
            continue;
        // A file whose size cannot be read, perhaps because it has just been deleted, is still
        // listed, with size 0.
        auto size = it->file_size(entry_code);
        files.push_back({.name = text::to_valid_utf8(it->path().filename().string()),
            .size = entry_code ? 0 : static_cast<std::uint64_t>(size)});
    }
    // Directory iteration has no set order. Size breaks ties because two different raw names can
    // turn into the same text once made valid UTF-8.
    std::ranges::sort(files, {}, [](ProjectFile const& f) { return std::tie(f.name, f.size); });
    return files;
}

// Chats are matched by slug alone, without looking at the agent, so both lists should belong to
// one agent. With chats in "a", "a" and "x" and projects "a" and "b", the counts are 2 and 0, and
// the chat in "x" is counted nowhere.
std::vector<json::Value> project_chat_counts(
    std::vector<ProjectEntry> const& projects, std::vector<records::StoreSession> const& chats)
{
    std::vector<json::Value> counts;
    for (auto const& project : projects) {
        auto chats_in = std::ranges::count_if(
            chats, [&](records::StoreSession const& chat) { return chat.project == project.slug; });
        counts.push_back(json::Object {{"slug", project.slug}, {"name", project.spec.name},
            {"chats", static_cast<std::uint64_t>(chats_in)}});
    }
    return counts;
}

} // namespace qlm::projects
