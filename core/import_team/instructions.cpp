#include "core/import_team/import_team.hpp"

#include "core/base/text.hpp"
#include "core/import_team/folders.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

namespace qlm::import_team {

namespace stdfs = std::filesystem;

namespace {

std::string ascii_lower(std::string_view text)
{
    std::string lower(text);
    std::ranges::transform(
        lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return lower;
}

// The file's name, lower-cased, when the path is a regular file (not a link) with a UTF-8 name.
std::optional<std::string> plain_file_name(stdfs::path const& path)
{
    std::error_code error;
    auto const status = stdfs::symlink_status(path, error);
    if (error || !stdfs::is_regular_file(status))
        return std::nullopt;
    auto const name = path.filename().native();
    if (!text::is_valid_utf8(name))
        return std::nullopt;
    return ascii_lower(name);
}

// The regular files of the folder in path order.
std::vector<stdfs::path> files_in(stdfs::path const& folder)
{
    std::vector<stdfs::path> files;
    std::error_code error;
    for (stdfs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        files.push_back(it->path());
    std::ranges::sort(files);
    return files;
}

} // namespace

bool is_instructions_markdown(std::string_view name)
{
    auto const lower = ascii_lower(name);
    return lower.ends_with(".md") && lower.find("memories") == std::string::npos && lower != "readme.md";
}

bool is_instructions_md(stdfs::path const& path)
{
    return plain_file_name(path) == "instructions.md";
}

bool is_sysp_file(stdfs::path const& path)
{
    auto const name = plain_file_name(path);
    return name && name->starts_with("sysp") && is_instructions_markdown(*name);
}

bool is_instructions_file(stdfs::path const& path)
{
    auto const name = plain_file_name(path);
    return name && is_instructions_markdown(*name);
}

bool is_memories_file(stdfs::path const& path)
{
    auto const name = plain_file_name(path);
    return name && name->find("memories") != std::string::npos && path.filename().native().ends_with(".md");
}

bool is_image_file(stdfs::path const& path)
{
    auto const name = plain_file_name(path);
    if (!name)
        return false;
    bool const named = std::ranges::any_of(std::array {"avatar", "portrait", "headshot"},
        [&](char const* word) { return name->find(word) != std::string::npos; });
    bool const picture = std::ranges::any_of(std::array {".png", ".jpg", ".jpeg", ".webp"},
        [&](char const* ending) { return name->ends_with(ending); });
    return named && picture;
}

std::optional<stdfs::path> find_instructions(stdfs::path const& folder)
{
    auto const files = files_in(folder);
    for (auto const test : {is_instructions_md, is_sysp_file, is_instructions_file})
        if (auto found = std::ranges::find_if(files, test); found != files.end())
            return *found;
    return std::nullopt;
}

std::optional<stdfs::path> detail::first_file(stdfs::path const& folder, bool (*test)(stdfs::path const&))
{
    auto const files = files_in(folder);
    if (auto found = std::ranges::find_if(files, test); found != files.end())
        return *found;
    return std::nullopt;
}

} // namespace qlm::import_team
