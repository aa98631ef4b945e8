#include "core/account/backup.hpp"

#include "core/base/text.hpp"
#include "core/config/app_config.hpp"
#include "core/config/data_dir.hpp"
#include "core/config/secrets.hpp"
#include "core/fs/fs.hpp"
#include "core/runtime/archive_library.hpp"

#include <fmt/format.h>

#include <fstream>
#include <memory>

namespace qlm::account {

namespace {

namespace stdfs = std::filesystem;
using runtime::archive_library;

constexpr auto DOWNLOAD_LIMIT = std::chrono::seconds(600);
constexpr std::string_view DATABASE = "koltrane.db";
// Secrets that stay this computer's own across a restore.
constexpr std::string_view KEPT_SECRETS[] = {ACCOUNT_TOKEN_SECRET, BACKUP_KEY_SECRET, ACCOUNT_KEY_SECRET};

struct ArchiveDeleter {
    void operator()(archive* handle) const { archive_library().archive_free(handle); }
};

Error read_error(archive* handle)
{
    char const* text = archive_library().archive_error_string(handle);
    return Error(text ? text : "the backup's archive could not be read", ErrorKind::InvalidInput);
}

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

Result<std::string> member_bytes(archive* reader, archive_entry* entry)
{
    std::string bytes;
    if (archive_library().archive_entry_size_is_set(entry))
        bytes.reserve(static_cast<std::size_t>(archive_library().archive_entry_size(entry)));
    char block[1 << 16];
    while (true) {
        auto const got = archive_library().archive_read_data(reader, block, sizeof block);
        if (got < 0)
            return fail(read_error(reader));
        if (got == 0)
            return bytes;
        bytes.append(block, static_cast<std::size_t>(got));
    }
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
    TempFile const archive(engine.paths.account_dir, "restore.tar.gz");
    QLM_TRY(open_backup_file(key, sealed, archive.path()));
    return restore_backup(engine, archive.path());
}

} // namespace

Result<> unpack_backup(store::Store const& store, stdfs::path const& archive_path, stdfs::path const& folder)
{
    QLM_TRY(runtime::load_archive());
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_library().archive_read_new());
    if (!reader)
        return fail("the archive could not be opened", ErrorKind::Io);
    archive_library().archive_read_support_filter_gzip(reader.get());
    archive_library().archive_read_support_format_tar(reader.get());
    if (archive_library().archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16)
        != ARCHIVE_OK)
        return fail(read_error(reader.get()));
    archive_entry* entry = nullptr;
    while (true) {
        auto const status = archive_library().archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            return {};
        if (status != ARCHIVE_OK)
            return fail(read_error(reader.get()));
        char const* raw = archive_library().archive_entry_pathname_utf8(entry);
        std::string const name = raw ? raw : "";
        auto const type = archive_library().archive_entry_filetype(entry);
        if ((type != AE_IFREG && type != AE_IFDIR) || is_unsafe_name(name))
            continue;
        auto const target = fs::contained_path(folder, name);
        if (!target)
            continue;
        if (type == AE_IFDIR) {
            QLM_TRY(fs::create_folders(*target));
            continue;
        }
        auto const bytes = QLM_TRY(member_bytes(reader.get(), entry));
        QLM_TRY(fs::create_folders(target->parent_path()));
        if (name == DATABASE) {
            // Into the open database, never over its file: the connection stays on the same file.
            TempFile const copy(folder, "restore-koltrane.db");
            QLM_TRY(fs::write_file_atomic(copy.path(), bytes, {.owner_only = true}));
            QLM_TRY(store::restore_from(store, copy.path()));
            continue;
        }
        QLM_TRY(fs::write_file_atomic(*target, bytes));
    }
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
