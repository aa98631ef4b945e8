/*
 * Turns a repository name into the places under the data root where its files may lie, and reads
 * from disk whether a download stopped early and how much room a model takes. Nothing here writes
 * or is kept between calls, so an answer follows the disk as it is at that moment. Failures met
 * here come back as an empty map, false or zero, not as errors.
 */
#include "core/media/media.hpp"

#include "core/fs/fs.hpp"
#include "core/json/json.hpp"

#include <system_error>

namespace qlm::media {

namespace {

// The repository with every "/" written as "--".
std::string folder_name(std::string_view repo)
{
    std::string out;
    for (char c : repo) {
        if (c == '/')
            out += "--";
        else
            out += c;
    }
    return out;
}

} // namespace

std::filesystem::path media_dir(config::DataPaths const& paths)
{
    // Only a place: the writers make their own folders, so reading the catalogue leaves no trace.
    return paths.data_root / "models" / "media";
}

std::filesystem::path hub_cache_dir(config::DataPaths const& paths, std::string_view repo)
{
    // Repository "a/b" gives models/media/hub/hub/models--a--b below the data root.
    return media_dir(paths) / "hub" / "hub" / ("models--" + folder_name(repo));
}

std::filesystem::path local_model_dir(config::DataPaths const& paths, std::string_view repo)
{
    return media_dir(paths) / "local" / folder_name(repo);
}

std::filesystem::path local_paths_file(config::DataPaths const& paths)
{
    return media_dir(paths) / "local" / "paths.json";
}

std::map<std::string, std::string> read_local_paths(config::DataPaths const& paths)
{
    std::map<std::string, std::string> places;
    auto text = fs::read_file(local_paths_file(paths));
    if (!text)
        return places;
    auto value = json::parse(*text);
    if (!value || !value->as_object())
        return places;
    for (auto const& member : *value->as_object()) {
        auto place = member.value.as_string();
        // One value that is not a string voids the whole map, entries already read included.
        if (!place)
            return {};
        places.emplace(std::string(member.key.view()), std::string(*place));
    }
    return places;
}

bool has_stopped_download(config::DataPaths const& paths, std::string_view repo)
{
    std::error_code error;
    std::filesystem::directory_iterator entries(hub_cache_dir(paths, repo) / "blobs", error);
    // A missing blobs folder sets error at once, so the loop is skipped and the answer is false.
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (entries->path().filename().string().ends_with(".incomplete"))
            return true;
    }
    return false;
}

std::uint64_t model_disk_size(config::DataPaths const& paths, std::string_view repo)
{
    // Such a model can have files in both places, so the two sizes are added.
    if (!is_local_model(repo))
        return fs::folder_size(hub_cache_dir(paths, repo)) + fs::folder_size(local_model_dir(paths, repo));
    auto const places = read_local_paths(paths);
    auto const place = places.find(std::string(repo));
    if (place == places.end())
        return 0;
    std::filesystem::path const path = place->second;
    std::error_code error;
    auto const status = std::filesystem::status(path, error);
    if (error || std::filesystem::is_directory(status))
        return fs::folder_size(path);
    auto const size = std::filesystem::file_size(path, error);
    // On failure file_size returns the largest possible number, which must not reach a caller as a
    // size.
    return error ? 0 : size;
}

} // namespace qlm::media
