#include "core/config/config.hpp"

#include "core/base/text.hpp"

#include <cstdlib>

namespace qlm::config {

namespace {

constexpr std::uint16_t OLDER_NODE_PORT = 7788;
constexpr std::chrono::milliseconds OLDER_NODE_PROBE_TIMEOUT { 300 };

struct DataRoot {
    std::filesystem::path folder;
    // Given by ZK_DATA_DIR rather than found in the per-user data folder.
    bool from_environment = false;
};

bool path_exists(std::filesystem::path const& path)
{
    std::error_code code;
    return std::filesystem::exists(path, code);
}

bool is_folder(std::filesystem::path const& path)
{
    std::error_code code;
    return std::filesystem::is_directory(path, code);
}

bool older_node_running(DataDirSources const& sources)
{
    return sources.older_node_running && sources.older_node_running();
}

// The rename is the whole move; when it fails the old place stays the data root as it is.
std::filesystem::path move_old_place(std::filesystem::path const& old_place,
    std::filesystem::path const& new_place)
{
    std::error_code code;
    std::filesystem::create_directories(new_place.parent_path(), code);
    std::filesystem::rename(old_place, new_place, code);
    if (code)
        return old_place;
    // The old place is a single folder in the per-user data folder here, so no emptied parent
    // folders of its own are left behind to remove.
    (void)fs::write_file_atomic(new_place / "moved-from.txt",
        fmt::format("Moved from {} on first start of 0.4.7.\n", old_place.string()));
    return new_place;
}

Result<DataRoot> find_data_root(DataDirSources const& sources)
{
    if (sources.zk_data_dir)
        return DataRoot { *sources.zk_data_dir, true };
    if (!sources.new_place)
        return fail("cannot determine a data directory; set ZK_DATA_DIR");
    auto const& new_place = *sources.new_place;
    if (!sources.old_place)
        return DataRoot { new_place };
    auto const& old_place = *sources.old_place;

    bool new_exists = path_exists(new_place);
    bool old_has_settings = path_exists(old_place / "config.toml");
    // An older node still running from the old place keeps it; it moves on a later start.
    if (!new_exists && old_has_settings && older_node_running(sources))
        return DataRoot { old_place };
    if (new_exists || !old_has_settings)
        return DataRoot { new_place };
    return DataRoot { move_old_place(old_place, new_place) };
}

// The folder named in accounts/current when that is a valid name, else "guest".
Result<std::filesystem::path> choose_account_folder(std::filesystem::path const& data_root)
{
    auto accounts = data_root / "accounts";
    QLM_TRY(fs::create_folders(accounts));
    auto current_path = accounts / "current";
    auto current = fs::read_file(current_path);
    std::string folder = "guest";
    if (current && text::is_valid_utf8(*current)) {
        auto name = text::trim(*current);
        if (is_valid_account_folder_name(name))
            folder = name;
    }
    QLM_TRY(fs::create_folders(accounts / folder));
    // A file with an invalid name stays as the person left it.
    if (!current && current.error().is(ErrorKind::NotFound))
        QLM_TRY(fs::write_file_atomic(current_path, folder));
    return accounts / folder;
}

} // namespace

std::optional<std::filesystem::path> user_data_folder()
{
    char const* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && std::filesystem::path(xdg).is_absolute())
        return std::filesystem::path(xdg);
    char const* home = std::getenv("HOME");
    if (home && *home)
        return std::filesystem::path(home) / ".local" / "share";
    return std::nullopt;
}

DataDirSources data_dir_sources()
{
    DataDirSources sources;
    if (char const* value = std::getenv("ZK_DATA_DIR"); value && text::is_valid_utf8(value))
        sources.zk_data_dir = std::filesystem::path(value);
    if (auto base = user_data_folder()) {
        sources.new_place = *base / "quillmere";
        sources.old_place = *base / "zephran-koltrane";
    }
    sources.older_node_running = [] {
        return port_answers("127.0.0.1", OLDER_NODE_PORT, OLDER_NODE_PROBE_TIMEOUT);
    };
    return sources;
}

Result<DataPaths> resolve_data_dir(DataDirSources const& sources)
{
    auto root = QLM_TRY(find_data_root(sources));
    QLM_TRY(fs::create_folders(root.folder));

    std::filesystem::path account_dir;
    if (is_folder(root.folder / "accounts") || !path_exists(root.folder / "config.toml")) {
        account_dir = QLM_TRY(choose_account_folder(root.folder));
    } else if (!root.from_environment && older_node_running(sources)) {
        // A single-account layout that an older node still has open: used in place for this run.
        account_dir = root.folder;
    } else {
        // FIXME: move the single-account layout into accounts/<folder>, named after the account in
        // its config.toml, once settings files can be read. Until then it opens in place as the
        // guest layout, so nothing is moved, lost or hidden.
        account_dir = root.folder;
    }

    QLM_TRY(fs::create_folders(account_dir / "agents"));
    return DataPaths { account_dir, root.folder };
}

Result<DataPaths> resolve_data_dir()
{
    return resolve_data_dir(data_dir_sources());
}

} // namespace qlm::config
