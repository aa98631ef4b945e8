/*
 * Filters picture paths down to those inside an allowed folder, in the order given;
 * collect_pictures calls collect_pictures_step until it finds no more.
 */
#include "core/config/data_dir.hpp"
#include "core/fs/fs.hpp"
#include "core/media/media.hpp"

#include <algorithm>

namespace qlm::media {

std::optional<std::filesystem::path> collect_pictures_step(
    std::span<std::string const>& paths, std::span<std::filesystem::path const> allowed)
{
    while (!paths.empty()) {
        auto path = config::expand_home(paths.front());
        // The caller's span shrinks before the path is judged, so refused paths are passed over
        // and the next call resumes behind the returned one.
        paths = paths.subspan(1);
        bool const inside = std::ranges::any_of(
            allowed, [&](std::filesystem::path const& folder) { return fs::is_within(folder, path); });
        if (inside)
            return path;
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> collect_pictures(
    std::span<std::string const> paths, std::span<std::filesystem::path const> allowed)
{
    std::vector<std::filesystem::path> kept;
    while (auto path = collect_pictures_step(paths, allowed))
        kept.push_back(std::move(*path));
    return kept;
}

} // namespace qlm::media
