#include "core/scripts/scripts.hpp"

#include "core/fs/fs.hpp"

#include <algorithm>
#include <system_error>

namespace qlm::scripts {

std::string_view script_text(std::string_view name)
{
    auto const& table = detail::SCRIPT_FILES;
    auto found = std::lower_bound(table.begin(), table.end(), name,
        [](ScriptFile const& file, std::string_view wanted) { return file.name < wanted; });
    if (found == table.end() || found->name != name)
        return {};
    return found->bytes;
}

} // namespace qlm::scripts

namespace qlm::training {

std::filesystem::path scripts_dir(config::DataPaths const& paths)
{
    return paths.data_root / "scripts";
}

std::filesystem::path training_dir(config::DataPaths const& paths)
{
    return paths.account_dir / "training";
}

std::filesystem::path datasets_dir(config::DataPaths const& paths)
{
    return training_dir(paths) / "datasets";
}

std::filesystem::path jobs_dir(config::DataPaths const& paths)
{
    return training_dir(paths) / "jobs";
}

void write_scripts(config::DataPaths const& paths)
{
    auto const folder = scripts_dir(paths);
    // A folder that cannot be made fails each write below, and the run that needs a script says so.
    (void)fs::create_folders(folder);
    for (auto const* name : {scripts::TRAIN_SCRIPT, scripts::MEDIA_SCRIPT}) {
        auto const text = scripts::script_text(name);
        // A copy that already holds these bytes is left alone: no write, sync or rename at start.
        if (fs::holds_bytes(folder / name, text))
            continue;
        // A script that cannot be written is written at the next start; the run that needs it says so.
        (void)fs::write_unshared_file(folder / name, text);
    }
    for (auto old : scripts::OLD_SCRIPTS) {
        std::error_code ignored;
        std::filesystem::remove(folder / old, ignored);
    }
    // A folder that cannot be made now fails the job that writes into it, which says so.
    (void)fs::create_folders(datasets_dir(paths));
    (void)fs::create_folders(jobs_dir(paths));
}

} // namespace qlm::training
