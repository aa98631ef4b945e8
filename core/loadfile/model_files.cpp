/*
 * Picks model files out of an open directory listing by their names. matching_paths calls
 * matching_paths_step until it gives nothing, and the iterator, passed by reference, keeps the
 * position between the calls, so one pass uses the listing up.
 */
#include "core/loadfile/loadfile.hpp"

#include "core/util/folders.hpp"
#include "core/util/paths.hpp"

namespace qlm::loadfile {

bool is_model_file_name(std::filesystem::path const& path)
{
    auto const name = util::file_name_text(path);
    // "a.gguf" passes, while "mmproj-a.gguf" and "a.GGUF" do not.
    return name.ends_with(".gguf") && !name.starts_with("mmproj");
}

std::optional<std::filesystem::path> matching_paths_step(std::filesystem::directory_iterator& listing)
{
    auto entry = util::next_accepted(listing, [](std::filesystem::directory_entry const& candidate) {
        return is_model_file_name(candidate.path());
    });
    if (!entry)
        return std::nullopt;
    return entry->path();
}

std::vector<std::filesystem::path> matching_paths(std::filesystem::directory_iterator& listing)
{
    std::vector<std::filesystem::path> paths;
    while (auto path = matching_paths_step(listing))
        paths.push_back(std::move(*path));
    return paths;
}

} // namespace qlm::loadfile
