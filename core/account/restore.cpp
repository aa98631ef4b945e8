#include "core/account/backup.hpp"

#include "core/account/backup_tar.hpp"

#include "core/base/encoding.hpp"
#include "core/base/text.hpp"
#include "core/config/app_config.hpp"
#include "core/config/data_dir.hpp"
#include "core/config/secrets.hpp"
#include "core/config/staged_restore.hpp"
#include "core/fs/fs.hpp"
#include "core/log/log.hpp"
#include "core/store/store.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace qlm::account {

namespace {

namespace stdfs = std::filesystem;

constexpr auto DOWNLOAD_LIMIT = std::chrono::seconds(600);
constexpr std::string_view DATABASE = "koltrane.db";
// Secrets that stay this computer's own across a restore.
constexpr std::string_view KEPT_SECRETS[] = {ACCOUNT_TOKEN_SECRET, BACKUP_KEY_SECRET, ACCOUNT_KEY_SECRET};

// A member name that could land outside the folder: a root, a drive, a backslash form or "..".
bool is_unsafe_name(std::string_view name)
{
    if (name.empty() || name.front() == '/' || name.front() == '\\')
        return true;
    auto const first = name.substr(0, name.find('/'));
    if (first.size() >= 2 && first[1] == ':')
        return true;
    std::string_view rest = name;
    while (!rest.empty()) {
        auto const slash = rest.find('/');
        auto const part = rest.substr(0, slash);
        if (part == ".." || part.find('\\') != std::string_view::npos)
            return true;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return false;
}

// A member's data straight into `file`, a block at a time, synced before it is used.
Result<> write_member(TarReader& reader, stdfs::path const& file, std::optional<mode_t> mode)
{
    auto const out = QLM_TRY(fs::File::open_truncated(file));
    if (mode && ::fchmod(out.fd(), *mode) != 0)
        return fail(Error::from_errno(errno, file.string()));
    std::vector<char> block(1 << 16);
    while (auto const got = QLM_TRY(reader.read(block)))
        QLM_TRY(out.write_all(std::string_view(block.data(), got)));
    if (::fsync(out.fd()) != 0)
        return fail(Error::from_errno(errno, file.string()));
    return {};
}

// The mode a restored file gets: the replaced file's; none for a new file, which keeps the one
// it was made with.
std::optional<mode_t> restored_mode(stdfs::path const& target, bool owner_only)
{
    if (owner_only)
        return 0600;
    struct stat old { };
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        return old.st_mode & 0777;
    return std::nullopt;
}

Result<> download(engine::Engine const& engine, stdfs::path const& target)
{
    http::Request get {.method = "GET",
        .url = service_base_url(engine) + "backup.php?op=get",
        .headers = {{"authorization", "Bearer " + account_token(engine).value_or("")}},
        .options = {.total_timeout = DOWNLOAD_LIMIT}};
    auto answer = QLM_TRY(http::open(get));
    if (answer.status() < 200 || answer.status() > 299)
        return fail("no backup to restore", ErrorKind::NotFound);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out)
        return fail(Error::from_errno(errno, target.string()));
    QLM_TRY(answer.each_block([&](std::string_view block) -> Result<bool> {
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        if (!out)
            return fail("the backup could not be written", ErrorKind::Io);
        return true;
    }));
    out.close();
    if (!out)
        return fail("the backup could not be written", ErrorKind::Io);
    return {};
}

Result<> restore_sealed(engine::Engine& engine, Key const& key, stdfs::path const& sealed)
{
    MemoryGivenBack const given_back;
    TempFile const archive(engine.paths.account_dir, "restore.tar.gz");
    QLM_TRY(open_backup_file(key, sealed, archive.path()));
    return restore_backup(engine, archive.path());
}

// Members in the places a restore and this computer keep to themselves: the scratch folder tmp/,
// which no backup holds and where the restore keeps its own files, and the side files of the open
// database.
bool belongs_to_this_computer(std::string_view name)
{
    return name == "tmp" || name.starts_with("tmp/") || name == "koltrane.db-wal" || name == "koltrane.db-shm"
        || name == "koltrane.db-journal";
}

std::mutex& restore_lock()
{
    static std::mutex lock;
    return lock;
}

// What stays this computer's own across a restore.
struct Kept {
    config::Secrets secrets;
    config::NodeConfig node {};
    std::optional<std::string> wrapped_key {};
};

// The restored database comes into the open store, never over its file: the connection stays on
// the same file, and the copy takes effect whole or not at all.
config::BringDatabase into_store(store::Store const& store)
{
    return [store](stdfs::path const& database) { return store::restore_from(store, database); };
}

// Removes the folder being built unless it got as far as the decision to put it in place.
class Staging {
public:
    explicit Staging(stdfs::path folder)
        : m_folder(std::move(folder))
    {
    }
    Staging(Staging const&) = delete;
    Staging& operator=(Staging const&) = delete;
    ~Staging()
    {
        std::error_code ignored;
        if (!m_kept)
            stdfs::remove_all(m_folder, ignored);
    }
    void keep() { m_kept = true; }

private:
    stdfs::path m_folder;
    bool m_kept = false;
};

// A folder and the mode it is to have once everything is written into it.
using FolderModes = std::vector<std::pair<stdfs::path, mode_t>>;

// The account folder's tree made again: its folders' modes, and which file each of its files was
// when it was linked in.
struct LinkedTree {
    FolderModes modes;
    std::map<std::string, ino_t> files;
};

struct Entry {
    stdfs::path source;
    std::string place;
    struct stat facts;
};

// Every entry of the tree under `from`, folders before what they hold; an entry removed while the
// walk is under way is no longer part of it.
Result<> each_entry(stdfs::path const& from, std::function<Result<>(Entry const&)> const& use)
{
    std::error_code code;
    stdfs::recursive_directory_iterator walk(from, code);
    for (; !code && walk != stdfs::recursive_directory_iterator(); walk.increment(code)) {
        Entry entry {walk->path(), walk->path().lexically_relative(from).native(), {}};
        if (::lstat(entry.source.c_str(), &entry.facts) != 0) {
            if (errno == ENOENT)
                continue;
            return fail(Error::from_errno(errno, entry.source.string()));
        }
        QLM_TRY(use(entry));
    }
    if (code)
        return fail(Error::from_error_code(code, from.string()));
    return {};
}

Result<> make_link(Entry const& entry, stdfs::path const& target)
{
    std::error_code read;
    auto const points_to = stdfs::read_symlink(entry.source, read);
    if (read)
        return fail(Error::from_error_code(read, entry.source.string()));
    if (::symlink(points_to.c_str(), target.c_str()) != 0)
        return fail(Error::from_errno(errno, target.string()));
    return {};
}

// The account folder's tree again under `to`, every file a second name of the same file: that
// takes no room, and the database the store holds open keeps its file under the account folder's
// name once the two folders are swapped. Links are made again as they are; sockets and pipes are
// no files of the account.
Result<LinkedTree> link_tree(stdfs::path const& from, stdfs::path const& to)
{
    struct stat top { };
    if (::stat(from.c_str(), &top) != 0)
        return fail(Error::from_errno(errno, from.string()));
    if (::mkdir(to.c_str(), 0700) != 0)
        return fail(Error::from_errno(errno, to.string()));
    LinkedTree tree {.modes = {{to, top.st_mode & 07777}}, .files = {}};
    auto const linked_in = [&](Entry const& entry) -> Result<> {
        auto const target = to / entry.place;
        if (S_ISDIR(entry.facts.st_mode)) {
            if (::mkdir(target.c_str(), 0700) != 0)
                return fail(Error::from_errno(errno, target.string()));
            tree.modes.emplace_back(target, entry.facts.st_mode & 07777);
        } else if (S_ISREG(entry.facts.st_mode)) {
            if (::link(entry.source.c_str(), target.c_str()) == 0)
                tree.files.emplace(entry.place, entry.facts.st_ino);
            else if (errno != ENOENT)
                return fail(Error::from_errno(errno, target.string()));
        } else if (S_ISLNK(entry.facts.st_mode)) {
            return make_link(entry, target);
        }
        return {};
    };
    QLM_TRY(each_entry(from, linked_in));
    return tree;
}

// The node goes on writing while the restored folder is built: the files it made, replaced or
// removed in the account folder meanwhile are made, replaced or removed in the restored one too,
// except where the archive or the restore itself wrote.
Result<> catch_up(stdfs::path const& from, stdfs::path const& to, LinkedTree& tree)
{
    std::set<std::string> still_there;
    auto const caught_up = [&](Entry const& entry) -> Result<> {
        auto const target = to / entry.place;
        struct stat there { };
        bool const present = ::lstat(target.c_str(), &there) == 0;
        if (S_ISDIR(entry.facts.st_mode)) {
            // Under a place the archive gave a file, the folder stays out.
            if (!present && ::mkdir(target.c_str(), 0700) == 0)
                tree.modes.emplace_back(target, entry.facts.st_mode & 07777);
            return {};
        }
        if (S_ISLNK(entry.facts.st_mode))
            return present ? Result<> {} : make_link(entry, target);
        if (!S_ISREG(entry.facts.st_mode))
            return {};
        still_there.insert(entry.place);
        auto const linked = tree.files.find(entry.place);
        bool const as_linked = present && linked != tree.files.end() && there.st_ino == linked->second;
        if ((present && !as_linked) || (as_linked && there.st_ino == entry.facts.st_ino))
            return {};
        if (as_linked && ::unlink(target.c_str()) != 0)
            return fail(Error::from_errno(errno, target.string()));
        if (::link(entry.source.c_str(), target.c_str()) == 0)
            tree.files.insert_or_assign(entry.place, entry.facts.st_ino);
        else if (errno != ENOENT && errno != ENOTDIR)
            return fail(Error::from_errno(errno, target.string()));
        return {};
    };
    QLM_TRY(each_entry(from, caught_up));
    for (auto const& [place, file] : tree.files) {
        auto const target = to / place;
        struct stat there { };
        if (!still_there.contains(place) && ::lstat(target.c_str(), &there) == 0 && there.st_ino == file
            && ::unlink(target.c_str()) != 0 && errno != ENOENT)
            return fail(Error::from_errno(errno, target.string()));
    }
    return {};
}

// Every folder of the tree synced, so that the names made in it are on disk before the swap.
Result<> sync_tree(stdfs::path const& root)
{
    QLM_TRY(fs::sync_folder(root));
    std::error_code code;
    stdfs::recursive_directory_iterator walk(root, code);
    for (; !code && walk != stdfs::recursive_directory_iterator(); walk.increment(code)) {
        std::error_code kind;
        if (walk->symlink_status(kind).type() == stdfs::file_type::directory)
            QLM_TRY(fs::sync_folder(walk->path()));
    }
    if (code)
        return fail(Error::from_error_code(code, root.string()));
    return {};
}

// The restored database passes its check and has this program's tables already, so that bringing
// it into the open store is a copy alone.
Result<> check_restored_database(stdfs::path const& database, std::string const& node_id)
{
    QLM_TRY(store::check_database_file(database));
    QLM_TRY(store::open(database, node_id));
    for (auto const side : {"-wal", "-shm"}) {
        if (::unlink((database.native() + side).c_str()) != 0 && errno != ENOENT)
            return fail(Error::from_errno(errno, database.string()));
    }
    return {};
}

// The restored account folder built beside the account folder, which it leaves as it is: every
// file of the account folder, the archive's members over them, this computer's own keys and name
// put back, the restored database checked. Gives the restored configuration.
Result<config::AppConfig> stage(config::DataPaths const& paths, config::RestoreFolders const& folders,
    stdfs::path const& archive, Kept const& kept)
{
    auto const& incoming = folders.incoming;
    Staging staging(incoming);
    auto tree = QLM_TRY(link_tree(folders.account, incoming));
    QLM_TRY(unpack_backup(archive, incoming));

    QLM_TRY(config::update_secrets(incoming, [&](config::Secrets& secrets) -> Result<> {
        for (auto const name : KEPT_SECRETS) {
            if (auto found = kept.secrets.find(std::string(name)); found != kept.secrets.end())
                secrets.insert_or_assign(std::string(name), found->second);
        }
        return {};
    }));
    config::DataPaths const restored_paths {incoming, paths.data_root};
    auto restored = QLM_TRY(config::load_app_config(restored_paths));
    restored.node.id = kept.node.id;
    restored.node.name = kept.node.name;
    if (kept.wrapped_key)
        restored.account.wrapped_key = kept.wrapped_key;
    QLM_TRY(config::save_app_config(restored, restored_paths));

    if (auto const database = config::incoming_database(incoming); stdfs::exists(database))
        QLM_TRY(check_restored_database(database, kept.node.id));
    QLM_TRY(catch_up(folders.account, incoming, tree));
    QLM_TRY(fs::write_unshared_file(config::incoming_mark(incoming), ""));
    for (auto const& [folder, mode] : tree.modes) {
        if (::chmod(folder.c_str(), mode) != 0)
            return fail(Error::from_errno(errno, folder.string()));
    }
    QLM_TRY(sync_tree(incoming));
    staging.keep();
    return restored;
}

// The restored folder is built beside the account folder with a second name for each of its
// files, then swapped into its place: another file system inside the account folder, or a folder
// an earlier restore could not remove, would stop it half-way. Refused before anything is written.
Result<> check_restorable(config::RestoreFolders const& folders)
{
    auto const mounted = fs::mount_points_within(folders.account);
    std::error_code ignored;
    if (auto const own = stdfs::canonical(folders.account, ignored);
        std::ranges::find(mounted, own) != mounted.end())
        return fail(fmt::format("The account folder {} is a file system of its own, so a backup cannot be "
                                "restored into it. Move the account folder onto the file system of the "
                                "folder around it, and restore again.",
                        own.string()),
            ErrorKind::Unsupported);
    if (!mounted.empty())
        return fail(fmt::format("The account folder holds another file system at {}, so a backup cannot be "
                                "restored over it. Unmount it or move it out of the account folder, and "
                                "restore again.",
                        mounted.front().string()),
            ErrorKind::Unsupported);
    for (auto const& left : {folders.incoming, folders.outgoing}) {
        struct stat facts { };
        if (::lstat(left.c_str(), &facts) == 0)
            return fail(fmt::format("{} is left from an earlier restore and could not be removed. Remove "
                                    "it, and restore again.",
                            left.string()),
                ErrorKind::Exists);
    }
    return {};
}

// A restore stopped after its decision was written: the decision taken back and the old folder
// put back in its place. The first error is the one given.
Error undone(config::DataPaths const& paths, config::BringDatabase const& bring, Error error)
{
    auto const folders = config::restore_folders(paths);
    if (::unlink(folders.decided.c_str()) != 0 && errno != ENOENT)
        log::warn(LOG_TARGET, "restore: removing {}: {}", folders.decided.string(), std::strerror(errno));
    else if (auto back = config::settle_restore(paths, bring); !back)
        log::warn(LOG_TARGET, "restore: putting the old folder back: {}", back.error());
    return error;
}

} // namespace

Result<> unpack_backup(stdfs::path const& archive_path, stdfs::path const& folder)
{
    auto reader = QLM_TRY(TarReader::open(archive_path));
    while (auto const member = QLM_TRY(reader.next())) {
        auto const& name = member->name;
        if ((!member->is_file() && !member->is_folder()) || is_unsafe_name(name)
            || belongs_to_this_computer(name))
            continue;
        auto const target = fs::contained_path(folder, name);
        if (!target)
            continue;
        // A name the node does not make is left out as one that leads out is, and the rest is
        // restored: a backup made before such names were refused still comes back.
        if (auto const made = fs::check_new_path(*target); !made) {
            log::warn(LOG_TARGET, "restore: left out {}: {}", encoding::percent_encode(name, "/-_.~ "),
                made.error().message());
            continue;
        }
        if (member->is_folder()) {
            QLM_TRY(fs::create_folders(*target));
            continue;
        }
        QLM_TRY(fs::create_folders(target->parent_path()));
        // Written to a file of its own in tmp/ and moved into place whole, so a member that fails
        // half-way never replaces the file it was meant for.
        TempFile const written(folder, "restore-member");
        bool const database = name == DATABASE;
        // The database waits beside the one the store holds open until the folder is in place.
        auto const place = database ? config::incoming_database(folder) : *target;
        QLM_TRY(write_member(reader, written.path(), restored_mode(place, database)));
        QLM_TRY(fs::move_entry(written.path(), place));
    }
    return {};
}

Result<> restore_backup(engine::Engine& engine, stdfs::path const& archive)
{
    std::lock_guard const one_at_a_time(restore_lock());
    auto const& paths = engine.paths;
    auto const bring = into_store(engine.store);
    QLM_TRY(config::settle_restore(paths, bring));
    auto const folders = config::restore_folders(paths);
    QLM_TRY(check_restorable(folders));

    Kept kept {.secrets = QLM_TRY(config::load_secrets(paths.account_dir))};
    {
        auto const settings = engine.config.read();
        kept.node = settings->node;
        kept.wrapped_key = settings->account.wrapped_key;
    }
    // Nothing is written until the whole archive has been read through.
    QLM_TRY(check_backup_archive(archive));

    auto restored = QLM_TRY(stage(paths, folders, archive, kept));
    if (auto decided = fs::write_unshared_file(folders.decided, ""); !decided)
        return fail(undone(paths, bring, decided.error()));
    {
        auto settings = engine.config.write();
        if (auto placed = config::put_restore_in_place(folders); !placed)
            return fail(undone(paths, bring, placed.error()));
        *settings = std::move(restored);
    }
    if (auto const database = config::incoming_database(folders.account); stdfs::exists(database)) {
        if (auto brought = bring(database); !brought) {
            auto error = undone(paths, bring, brought.error());
            // The restore's own error is the one told; a failed reload keeps the settings read before.
            (void)engine::reload_config(engine);
            return fail(std::move(error));
        }
    }
    // The restored database is in: from here the restore only goes on, at the next start if not now.
    if (auto finished = config::finish_restore(folders); !finished)
        log::warn(LOG_TARGET, "restore: {}", finished.error());
    return engine::reload_config(engine);
}

Result<> restore_from_account(engine::Engine& engine)
{
    auto const key = QLM_TRY(backup_key(engine));
    TempFile const sealed(engine.paths.account_dir, "download.qlmbackup");
    QLM_TRY(download(engine, sealed.path()));
    return restore_sealed(engine, key, sealed.path());
}

Result<> restore_from_file(engine::Engine& engine, std::string_view file)
{
    auto const key = QLM_TRY(backup_key(engine));
    auto const path = config::expand_home(file);
    std::ifstream probe(path, std::ios::binary);
    if (!probe)
        return fail(fmt::format("The backup file could not be read: {}", std::strerror(errno)));
    return restore_sealed(engine, key, path);
}

} // namespace qlm::account
