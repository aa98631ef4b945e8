#include "core/account/backup.hpp"

#include "core/account/backup_tar.hpp"

#include "core/base/text.hpp"
#include "core/config/app_config.hpp"
#include "core/config/data_dir.hpp"
#include "core/config/secrets.hpp"
#include "core/fs/fs.hpp"

#include <fmt/format.h>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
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

// The buffers and database caches a restore used, given back to the system once it ends: it
// runs on whichever thread took the request, whose own heap would otherwise keep them.
struct MemoryGivenBack {
    MemoryGivenBack() = default;
    MemoryGivenBack(MemoryGivenBack const&) = delete;
    MemoryGivenBack& operator=(MemoryGivenBack const&) = delete;
    ~MemoryGivenBack() { ::malloc_trim(0); }
};

Result<> restore_sealed(engine::Engine& engine, Key const& key, stdfs::path const& sealed)
{
    MemoryGivenBack const given_back;
    TempFile const archive(engine.paths.account_dir, "restore.tar.gz");
    QLM_TRY(open_backup_file(key, sealed, archive.path()));
    return restore_backup(engine, archive.path());
}

} // namespace

Result<> unpack_backup(store::Store const& store, stdfs::path const& archive_path, stdfs::path const& folder)
{
    auto reader = QLM_TRY(TarReader::open(archive_path));
    while (auto const member = QLM_TRY(reader.next())) {
        auto const& name = member->name;
        if ((!member->is_file() && !member->is_folder()) || is_unsafe_name(name))
            continue;
        auto const target = fs::contained_path(folder, name);
        if (!target)
            continue;
        if (member->is_folder()) {
            QLM_TRY(fs::create_folders(*target));
            continue;
        }
        QLM_TRY(fs::create_folders(target->parent_path()));
        // Written to a file of its own in tmp/ and moved into place whole, so a member that fails
        // half-way never replaces the file it was meant for.
        TempFile const written(folder, "restore-member");
        bool const database = name == DATABASE;
        QLM_TRY(write_member(reader, written.path(), restored_mode(*target, database)));
        if (database) {
            // Into the open database, never over its file: the connection stays on the same file.
            QLM_TRY(store::restore_from(store, written.path()));
            continue;
        }
        if (::rename(written.path().c_str(), target->c_str()) != 0)
            return fail(Error::from_errno(errno, target->string()));
    }
    return {};
}

Result<> restore_backup(engine::Engine& engine, stdfs::path const& archive)
{
    auto const& folder = engine.paths.account_dir;
    auto const before = QLM_TRY(config::load_secrets(folder));
    config::NodeConfig node;
    std::optional<std::string> wrapped_key;
    {
        auto const settings = engine.config.read();
        node = settings->node;
        wrapped_key = settings->account.wrapped_key;
    }
    // Nothing is written until the whole archive has been read through.
    QLM_TRY(check_backup_archive(archive));
    QLM_TRY(unpack_backup(engine.store, archive, folder));

    QLM_TRY(config::update_secrets(folder, [&](config::Secrets& secrets) -> Result<> {
        for (auto const name : KEPT_SECRETS) {
            if (auto kept = before.find(std::string(name)); kept != before.end())
                secrets.insert_or_assign(std::string(name), kept->second);
        }
        return {};
    }));
    auto restored = QLM_TRY(config::load_app_config(engine.paths));
    restored.node.id = node.id;
    restored.node.name = node.name;
    if (wrapped_key)
        restored.account.wrapped_key = wrapped_key;
    {
        auto settings = engine.config.write();
        QLM_TRY(config::save_app_config(restored, engine.paths));
        *settings = std::move(restored);
    }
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
