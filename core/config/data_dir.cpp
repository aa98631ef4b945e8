#include "core/config/data_dir.hpp"

#include "core/base/text.hpp"
#include "core/base/time.hpp"
#include "core/config/accounts.hpp"
#include "core/config/log_target.hpp"
#include "core/config/staged_restore.hpp"
#include "core/log/log.hpp"
#include "core/toml/toml.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace qlm::config {

namespace {

constexpr std::uint16_t OLDER_NODE_PORT = 7788;
constexpr std::chrono::milliseconds OLDER_NODE_PROBE_TIMEOUT {300};

// What stays in the data root when a single-account layout moves into accounts/: the things every
// account of the computer shares.
constexpr std::string_view SHARED_NAMES[] = {
    "accounts", "hf-cache", "logs", "models", "node-id", "runtime", "scripts", "tmp", "ui-pack", "workflows"};

// Names the account folder a single-account layout is moving into, from before the first entry
// moves until the move is complete, so that a move cut short is finished at the next start.
constexpr char MOVE_PENDING[] = "move-pending";
constexpr char MOVED_TO_ACCOUNTS[] = "moved-to-accounts.txt";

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
std::filesystem::path move_old_place(
    std::filesystem::path const& old_place, std::filesystem::path const& new_place)
{
    std::error_code code;
    std::filesystem::create_directories(new_place.parent_path(), code);
    std::filesystem::rename(old_place, new_place, code);
    if (code)
        return old_place;
    // The old place is a single folder in the per-user data folder here, so no emptied parent
    // folders of its own are left behind to remove.
    // The note is a courtesy: the move has succeeded without it.
    (void)fs::write_unshared_file(new_place / "moved-from.txt",
        fmt::format("Moved from {} on first start of 0.4.7.\n", old_place.string()));
    return new_place;
}

Result<DataRoot> find_data_root(DataDirSources const& sources)
{
    if (sources.zk_data_dir)
        return DataRoot {*sources.zk_data_dir, true};
    if (!sources.new_place)
        return fail("cannot determine a data directory; set ZK_DATA_DIR");
    auto const& new_place = *sources.new_place;
    if (!sources.old_place)
        return DataRoot {new_place};
    auto const& old_place = *sources.old_place;

    bool new_exists = path_exists(new_place);
    bool old_has_settings = path_exists(old_place / "config.toml");
    // An older node still running from the old place keeps it; it moves on a later start.
    if (!new_exists && old_has_settings && older_node_running(sources))
        return DataRoot {old_place};
    if (new_exists || !old_has_settings)
        return DataRoot {new_place};
    return DataRoot {move_old_place(old_place, new_place)};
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
    // A restore cut short may have left no folder, or a link to none, under the account's name.
    QLM_TRY(settle_restore(DataPaths {accounts / folder, data_root}));
    QLM_TRY(fs::create_folders(accounts / folder));
    // A file with an invalid name stays as the person left it.
    if (!current && current.error().is(ErrorKind::NotFound))
        QLM_TRY(fs::replace_file(current_path, folder));
    return accounts / folder;
}

// What the single-account layout's config.toml says of its account: each text only when it is a
// string and not empty. A file that cannot be read or parsed says nothing.
struct KnownAccount {
    std::optional<std::string> id;
    std::optional<std::string> email;
    std::optional<std::string> name;
};

KnownAccount account_in_settings(std::filesystem::path const& config_file)
{
    KnownAccount known;
    auto text = fs::read_file(config_file);
    if (!text || !text::is_valid_utf8(*text))
        return known;
    auto root = toml::parse(*text);
    if (!root)
        return known;
    auto const* account = root->find("account");
    if (account == nullptr || !account->is_table())
        return known;
    auto take = [&](std::string_view key, std::optional<std::string>& out) {
        auto const* value = account->find(key);
        if (value != nullptr && value->is_string() && !value->text().empty())
            out = value->text();
    };
    take("account_id", known.id);
    take("email", known.email);
    take("name", known.name);
    return known;
}

std::optional<std::string> pending_move(std::filesystem::path const& data_root)
{
    auto path = data_root / "accounts" / MOVE_PENDING;
    auto text = fs::read_file(path);
    if (!text) {
        if (!text.error().is(ErrorKind::NotFound))
            log::warn(LOG_TARGET, "{}", text.error());
        return std::nullopt;
    }
    if (!is_valid_account_folder_name(*text)) {
        log::warn(LOG_TARGET, "{} names no account folder; ignored", path.string());
        return std::nullopt;
    }
    return *text;
}

bool is_shared_name(std::string_view name)
{
    return std::find(std::begin(SHARED_NAMES), std::end(SHARED_NAMES), name) != std::end(SHARED_NAMES);
}

// Moves everything of the account out of the data root into the account folder, in the order the
// system lists it, then records the move. Moving what was moved before is a no-op, so this also
// finishes a move that an earlier start left half done.
Result<std::filesystem::path> finish_move(std::filesystem::path const& data_root, std::string const& folder)
{
    auto accounts = data_root / "accounts";
    auto account_dir = accounts / folder;
    QLM_TRY(fs::create_folders(account_dir));

    // The settings say who the account is; after a cut-short move they may be in the folder already.
    auto known = account_in_settings(
        path_exists(data_root / "config.toml") ? data_root / "config.toml" : account_dir / "config.toml");

    std::vector<std::filesystem::path> names;
    std::error_code code;
    std::filesystem::directory_iterator it(data_root, code);
    if (code)
        return fail(Error::from_error_code(code, fmt::format("listing {}", data_root.string())));
    for (; it != std::filesystem::directory_iterator(); it.increment(code)) {
        if (code)
            break;
        auto name = it->path().filename();
        // The record of the move belongs to the data root, also when a move is finished late.
        if (!is_shared_name(text::to_valid_utf8(name.native())) && name != MOVED_TO_ACCOUNTS)
            names.push_back(name);
    }
    for (auto const& name : names) {
        std::filesystem::rename(data_root / name, account_dir / name, code);
        if (code)
            return fail(Error::from_error_code(
                code, fmt::format("moving {} into {}", (data_root / name).string(), account_dir.string())));
    }

    if (known.id) {
        write_account_index(data_root,
            {AccountEntry {*known.id, known.email.value_or(""), known.name.value_or(""), folder,
                time::now_rfc3339(time::Fraction::Auto, time::Offset::Numeric)}});
    }
    QLM_TRY(fs::write_unshared_file(data_root / MOVED_TO_ACCOUNTS,
        fmt::format(
            "On the first start of 0.4.9 this account's things moved into accounts/{}. Models, engines "
            "and runners stay here and are shared by every account on this computer.\n",
            folder)));
    QLM_TRY(fs::replace_file(accounts / "current", folder));
    if (::unlink((accounts / MOVE_PENDING).c_str()) != 0 && errno != ENOENT)
        return fail(Error::from_errno(errno, fmt::format("removing {}", (accounts / MOVE_PENDING).string())));
    return account_dir;
}

// A single-account layout (config.toml in the data root, no accounts/) moves into the folder
// named after its account, else "guest".
Result<std::filesystem::path> move_into_accounts(std::filesystem::path const& data_root)
{
    auto known = account_in_settings(data_root / "config.toml");
    std::string folder = known.id ? account_folder_for(*known.id) : "guest";
    auto accounts = data_root / "accounts";
    QLM_TRY(fs::create_folders(accounts / folder));
    QLM_TRY(fs::write_unshared_file(accounts / MOVE_PENDING, folder));
    return finish_move(data_root, folder);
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
    sources.older_node_running
        = [] { return port_answers("127.0.0.1", OLDER_NODE_PORT, OLDER_NODE_PROBE_TIMEOUT); };
    return sources;
}

Result<DataPaths> resolve_data_dir(DataDirSources const& sources)
{
    auto root = QLM_TRY(find_data_root(sources));
    QLM_TRY(fs::create_folders(root.folder));
    // Chats, agents and the log are for this user's eyes only; nothing inside needs its own mode.
    std::error_code ignored;
    std::filesystem::permissions(
        root.folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ignored);

    std::filesystem::path account_dir;
    if (auto pending = pending_move(root.folder)) {
        account_dir = QLM_TRY(finish_move(root.folder, *pending));
    } else if (is_folder(root.folder / "accounts") || !path_exists(root.folder / "config.toml")) {
        account_dir = QLM_TRY(choose_account_folder(root.folder));
    } else if (!root.from_environment && older_node_running(sources)) {
        // A single-account layout that an older node still has open: used in place for this run.
        account_dir = root.folder;
    } else {
        account_dir = QLM_TRY(move_into_accounts(root.folder));
    }

    DataPaths paths {account_dir, root.folder};
    // Before anything opens the account folder: a restore that an ended process left half-way.
    // A folder chosen under accounts/ had that done before it was made.
    QLM_TRY(settle_restore(paths));
    QLM_TRY(fs::create_folders(account_dir / "agents"));
    remove_stale_temporaries(account_dir);
    return paths;
}

void remove_stale_temporaries(std::filesystem::path const& account_dir)
{
    auto const oldest = std::filesystem::file_time_type::clock::now() - STALE_TEMPORARY_AGE;
    std::error_code code;
    for (std::filesystem::directory_iterator it(account_dir, code), end; !code && it != end;
         it.increment(code)) {
        auto const name = it->path().filename().string();
        bool const temporary = (name.starts_with(".config.toml.") || name.starts_with(".secrets.toml."))
            && name.ends_with(".tmp");
        if (!temporary || !it->is_regular_file(code))
            continue;
        if (auto written = it->last_write_time(code); !code && written < oldest)
            std::filesystem::remove(it->path(), code);
        code.clear();
    }
}

Result<DataPaths> resolve_data_dir()
{
    return resolve_data_dir(data_dir_sources());
}

} // namespace qlm::config
