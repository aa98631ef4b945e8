/*
 * Works out an account's folders and files from the two roots in DataPaths by path arithmetic
 * alone; nothing here touches the disk. Agent and project slugs are checked before they are
 * joined, so a bad one comes back as an InvalidInput failure and never as a path.
 */
#include "core/config/data_dir.hpp"

#include "core/base/text.hpp"

#include <algorithm>
#include <vector>

namespace qlm::config {

namespace {

constexpr size_t ACCOUNT_FOLDER_NAME_MAX = 64;

// The components that name something: "a/b", "a//b/" and "a/./b" are the same folder.
std::vector<std::filesystem::path> components(std::filesystem::path const& path)
{
    std::vector<std::filesystem::path> parts;
    for (auto const& part : path) {
        // A trailing slash gives an empty last part. ".." stays, so "a/../b" and "b" count as
        // different folders.
        if (!part.empty() && part != ".")
            parts.push_back(part);
    }
    return parts;
}

} // namespace

bool is_valid_account_folder_name(std::string_view name)
{
    auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_';
    };
    // 64 bytes pass, 65 do not. With no dot or slash allowed, "." and ".." fail too.
    return !name.empty() && name.size() <= ACCOUNT_FOLDER_NAME_MAX
        && std::all_of(name.begin(), name.end(), allowed);
}

bool is_guest(DataPaths const& paths)
{
    // Compares the written paths, so a symlink to the data root does not count as guest.
    return components(paths.account_dir) == components(paths.data_root);
}

std::string account_folder_name(DataPaths const& paths)
{
    if (is_guest(paths))
        return "guest";
    auto parts = components(paths.account_dir);
    // A path that ends in ".." or is the bare root has no folder name to show.
    if (parts.empty() || parts.back() == ".." || parts.back() == "/")
        return "";
    return text::to_valid_utf8(parts.back().native());
}

std::filesystem::path agents_dir(DataPaths const& paths)
{
    return paths.account_dir / "agents";
}

bool is_valid_slug(std::string_view slug)
{
    if (slug.empty() || slug.front() == '-' || slug.back() == '-')
        return false;
    char previous = 0;
    for (char c : slug) {
        bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // In "a--b" the second hyphen finds another before it and is refused, while "web-2"
        // passes.
        if (!word && (c != '-' || previous == '-'))
            return false;
        previous = c;
    }
    return true;
}

Result<std::filesystem::path> agent_dir(DataPaths const& paths, std::string_view slug)
{
    if (!is_valid_slug(slug))
        return fail("bad slug", ErrorKind::InvalidInput);
    return agents_dir(paths) / slug;
}

Result<std::filesystem::path> project_dir(
    DataPaths const& paths, std::string_view agent_slug, std::string_view project_slug)
{
    auto agent = QLM_TRY(agent_dir(paths, agent_slug));
    if (!is_valid_slug(project_slug))
        return fail("bad slug", ErrorKind::InvalidInput);
    return agent / "projects" / project_slug;
}

std::filesystem::path skills_dir(DataPaths const& paths)
{
    return paths.account_dir / "skills";
}

std::filesystem::path team_memory_path(DataPaths const& paths)
{
    return paths.account_dir / "team-memory.md";
}

std::filesystem::path database_path(DataPaths const& paths)
{
    return paths.account_dir / "koltrane.db";
}

} // namespace qlm::config
