#include "core/import_team/import_team.hpp"

#include "core/agents/agents.hpp"
#include "core/base/text.hpp"
#include "core/import_team/folders.hpp"
#include "core/util/text_pieces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

namespace qlm::import_team {

namespace stdfs = std::filesystem;

namespace {

constexpr char NO_SEPARATOR[]
    = "its name has no \" - \" between a name and a role, so it counts as a shared folder";
constexpr char NOTHING_BEFORE[] = "nothing stands before the \" - \" in its name";
constexpr char NOT_A_NAME[] = "the part before \" - \" does not look like a name";
constexpr char NO_INSTRUCTIONS[] = "it has no instructions file (any .md file; one named instructions.md or "
                                   "starting with SYSP is taken first)";

bool has_lowercase(std::string_view text)
{
    for (char32_t c : text::scalars(text))
        if (text::is_lowercase(c))
            return true;
    return false;
}

// The folders directly in the team folder, in path order; links to folders count as folders.
Result<std::vector<stdfs::path>> folders_in(stdfs::path const& root)
{
    std::vector<stdfs::path> folders;
    std::error_code error;
    stdfs::directory_iterator it(root, error);
    if (error)
        return fail(fmt::format("{}: {}", root.string(), error.message()));
    for (stdfs::directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code kind_error;
        if (it->is_directory(kind_error))
            folders.push_back(it->path());
    }
    std::ranges::sort(folders);
    return folders;
}

std::optional<stdfs::path> inbox_of(stdfs::path const& folder)
{
    for (auto const* name : {"Inbox", "inbox", "INBOX"}) {
        std::error_code error;
        if (stdfs::is_directory(folder / name, error))
            return folder / name;
    }
    return std::nullopt;
}

std::optional<std::string> optional_text(std::optional<stdfs::path> const& path)
{
    if (!path)
        return std::nullopt;
    return detail::path_text(*path);
}

} // namespace

std::string detail::path_text(stdfs::path const& path)
{
    return text::to_valid_utf8(path.native());
}

std::variant<detail::AgentFolder, std::string> detail::agent_folder(stdfs::path const& folder)
{
    auto const name = text::to_valid_utf8(folder.filename().native());
    auto const separator = name.find(" - ");
    if (separator == std::string::npos)
        return std::string(NO_SEPARATOR);
    auto const name_part = std::string(text::trim(std::string_view(name).substr(0, separator)));
    auto const role = std::string(text::trim(std::string_view(name).substr(separator + 3)));
    if (name_part.empty())
        return std::string(NOTHING_BEFORE);
    if (has_lowercase(name_part) && util::words(name_part).size() >= 3)
        return std::string(NOT_A_NAME);
    auto instructions = find_instructions(folder);
    if (!instructions)
        return std::string(NO_INSTRUCTIONS);
    return AgentFolder {text::upper_first(text::to_lower(name_part)), role, std::move(*instructions)};
}

Result<std::vector<records::TeamScanEntry>> scan(config::DataPaths const& paths, std::string_view root_text)
{
    auto const root = config::expand_home(root_text);
    std::error_code error;
    if (!stdfs::is_directory(root, error))
        return fail(fmt::format("{} is not a folder", root.string()));
    std::set<std::string> existing;
    if (auto agents = agents::list_agents(paths))
        for (auto const& agent : *agents)
            existing.insert(agent.slug);
    std::vector<records::TeamScanEntry> entries;
    for (auto const& folder : QLM_TRY(folders_in(root))) {
        auto tested = detail::agent_folder(folder);
        auto* agent = std::get_if<detail::AgentFolder>(&tested);
        if (!agent)
            continue;
        auto slug = util::slugify(agent->name);
        bool const exists = existing.contains(slug);
        entries.push_back(records::TeamScanEntry {
            .folder = detail::path_text(folder),
            .name = std::move(agent->name),
            .role = std::move(agent->role),
            .slug = std::move(slug),
            .sysp = detail::path_text(agent->instructions),
            .memories = optional_text(detail::first_file(folder, is_memories_file)),
            .inbox = optional_text(inbox_of(folder)),
            .avatar = optional_text(detail::first_file(folder, is_image_file)),
            .exists = exists,
        });
    }
    return entries;
}

std::vector<std::pair<std::string, std::string>> skipped_folders(std::string_view root_text)
{
    std::vector<std::pair<std::string, std::string>> skipped;
    auto folders = folders_in(config::expand_home(root_text));
    if (!folders)
        return skipped;
    for (auto const& folder : *folders) {
        auto name = text::to_valid_utf8(folder.filename().native());
        if (name.starts_with('.'))
            continue;
        auto tested = detail::agent_folder(folder);
        if (auto* why = std::get_if<std::string>(&tested))
            skipped.emplace_back(std::move(name), std::move(*why));
    }
    return skipped;
}

json::Value skipped_entries(std::vector<std::pair<std::string, std::string>> const& skipped)
{
    json::Array entries;
    for (auto const& [folder, why] : skipped)
        entries.push_back(json::Object {{"folder", folder}, {"why", why}});
    return json::Value(std::move(entries));
}

} // namespace qlm::import_team
