/*
 * Works on the spelling of paths alone: one function peels the end of the string to reach the last
 * name, the other compares filtered component lists, so links and ".." are never resolved.
 */
#include "core/util/paths.hpp"

#include "core/base/text.hpp"

#include <string_view>
#include <vector>

namespace qlm::util {

std::string file_name_text(std::filesystem::path const& path)
{
    std::string_view rest = path.native();
    while (true) {
        while (rest.ends_with('/'))
            rest.remove_suffix(1);
        if (rest == ".")
            return {};
        if (!rest.ends_with("/."))
            break;
        // Only the dot goes, and the next round strips the slash before it: "a/./" becomes "a/.",
        // then "a/", then "a".
        rest.remove_suffix(1);
    }
    std::size_t slash = rest.rfind('/');
    std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (name.empty() || name == "..")
        return {};
    return text::to_valid_utf8(name);
}

namespace {

std::vector<std::filesystem::path> components(std::filesystem::path const& path)
{
    std::vector<std::filesystem::path> parts;
    // A leading "." is kept, so "./a" and "a" differ, while "a/./b/" and "a/b" match.
    for (auto const& part : path)
        if (!part.empty() && (part != "." || parts.empty()))
            parts.push_back(part);
    return parts;
}

} // namespace

bool same_path(std::filesystem::path const& a, std::filesystem::path const& b)
{
    return components(a) == components(b);
}

} // namespace qlm::util
