/*
 * Builds the shared state of the local models and derives the download address that it carries.
 */
#include "core/local/local_state.hpp"

#include <utility>

namespace qlm::local {

std::shared_ptr<LocalState> new_local_provider(
    config::DataPaths paths, std::shared_ptr<runners::RunnerTable> runners, std::string download_base)
{
    // Both folders are worked out before the moves below, which empty the values they come from.
    auto data_root = paths.data_root;
    auto models = data_root / "models";
    auto state = std::make_shared<LocalState>(
        std::move(paths), std::move(data_root), std::move(models), std::move(runners));
    state->download_base = std::move(download_base);
    return state;
}

std::string download_base_of(std::string_view service_url)
{
    // Ending slashes go first, else the cut below would remove only an empty last piece.
    while (service_url.ends_with('/'))
        service_url.remove_suffix(1);
    if (auto slash = service_url.rfind('/'); slash != std::string_view::npos)
        service_url = service_url.substr(0, slash);
    return std::string(service_url);
}

} // namespace qlm::local
