#include "core/account/backup.hpp"

#include "core/account/backup_tar.hpp"

#include "core/base/ids.hpp"
#include "core/config/data_dir.hpp"
#include "core/runtime/archive_library.hpp"
#include "core/store/store.hpp"

#include <fmt/format.h>

#include <ctime>
#include <fstream>
#include <memory>

namespace qlm::account {

namespace {

namespace stdfs = std::filesystem;
using runtime::archive_library;

constexpr std::string_view AGENTS_NAMES[] = {"agents"};
constexpr std::string_view CHATS_NAMES[] = {"sessions", "koltrane.db"};
constexpr std::string_view MEMORY_NAMES[] = {"team-memory.md"};
constexpr std::string_view SKILLS_NAMES[] = {"skills"};
constexpr std::string_view SETTINGS_NAMES[]
    = {"config.toml", "secrets.toml", "defaults.json", "services.json", "ui"};
constexpr std::string_view FILES_NAMES[] = {"attachments", "media", "out"};

constexpr std::string_view NEVER_ARCHIVED[] = {"tmp", "models", "runtime", "scripts", "hf-cache"};
constexpr std::string_view NEVER_ARCHIVED_EXTENSIONS[] = {"part", "db-wal", "db-shm"};
constexpr std::size_t COPY_BLOCK = 1 << 16;

struct ArchiveDeleter {
    void operator()(archive* handle) const { archive_library().archive_free(handle); }
};
using ArchiveHandle = std::unique_ptr<archive, ArchiveDeleter>;

struct EntryDeleter {
    void operator()(archive_entry* entry) const { archive_library().archive_entry_free(entry); }
};

Error archive_error(archive* handle, std::string_view what)
{
    char const* text = archive_library().archive_error_string(handle);
    return Error(fmt::format("{}: {}", what, text ? text : "the archive could not be written"), ErrorKind::Io);
}

std::string_view first_component(std::string_view path)
{
    return path.substr(0, path.find('/'));
}

// The text after the last "." of the file's own name, unless that "." begins the name.
std::string_view extension_of(std::string_view path)
{
    auto const name = path.substr(path.rfind('/') + 1);
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return name.substr(dot + 1);
}

Result<> add_file(archive* writer, stdfs::path const& file, std::string const& name)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return fail(Error::from_errno(errno, file.string()));
    std::error_code code;
    auto const size = stdfs::file_size(file, code);
    if (code)
        return fail(Error::from_error_code(code, file.string()));
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_library().archive_entry_new());
    archive_library().archive_entry_set_pathname_utf8(entry.get(), name.c_str());
    archive_library().archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    archive_library().archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_library().archive_entry_set_perm(entry.get(), 0600);
    archive_library().archive_entry_set_mtime(entry.get(), std::time(nullptr), 0);
    if (archive_library().archive_write_header(writer, entry.get()) != ARCHIVE_OK)
        return fail(archive_error(writer, name));
    // A file that grows meanwhile is cut at the size in its header; one that shrinks is padded.
    std::string block(COPY_BLOCK, '\0');
    std::uint64_t left = size;
    while (left > 0) {
        in.read(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, COPY_BLOCK)));
        auto const got = static_cast<std::size_t>(in.gcount());
        if (got == 0)
            break;
        if (archive_library().archive_write_data(writer, block.data(), got) < 0)
            return fail(archive_error(writer, name));
        left -= got;
    }
    if (in.bad())
        return fail(Error(fmt::format("{} could not be read", file.string()), ErrorKind::Io));
    if (archive_library().archive_write_finish_entry(writer) != ARCHIVE_OK)
        return fail(archive_error(writer, name));
    return {};
}

} // namespace

std::array<BackupPart, 6> const BACKUP_PARTS {{
    {"agents", "Agents and projects", AGENTS_NAMES},
    {"chats", "Chats", CHATS_NAMES},
    {"memory", "Memory", MEMORY_NAMES},
    {"skills", "Skills", SKILLS_NAMES},
    {"settings", "Settings and keys", SETTINGS_NAMES},
    {"files", "Files in chats", FILES_NAMES},
}};

bool include_in_backup(std::span<std::string const> include, std::string_view path)
{
    if (include.empty())
        return true;
    auto const first = first_component(path);
    bool named = false;
    for (auto const& part : BACKUP_PARTS) {
        if (std::ranges::find(part.names, first) == part.names.end())
            continue;
        named = true;
        if (std::ranges::find(include, part.key) != include.end())
            return true;
    }
    return !named;
}

bool excluded_from_backup(std::string_view path)
{
    auto const first = first_component(path);
    if (std::ranges::find(NEVER_ARCHIVED, first) != std::end(NEVER_ARCHIVED))
        return true;
    if (path.starts_with("training/jobs/"))
        return true;
    if (std::ranges::find(NEVER_ARCHIVED_EXTENSIONS, extension_of(path)) != std::end(NEVER_ARCHIVED_EXTENSIONS))
        return true;
    return path == "koltrane.db";
}

TempFile::TempFile(stdfs::path const& account_dir, std::string_view what)
    : m_path(account_dir / "tmp" / fmt::format("backup-{}-{}", ids::new_uuid_v4(), what))
{
    std::error_code ignored;
    stdfs::create_directories(m_path.parent_path(), ignored);
}

TempFile::~TempFile()
{
    std::error_code ignored;
    stdfs::remove(m_path, ignored);
}

Result<std::uint64_t> build_backup_archive(
    engine::Engine const& engine, std::span<std::string const> include, stdfs::path const& target)
{
    auto const& root = engine.paths.account_dir;
    // A copy of its own for each build, so that two builds never spoil each other's.
    TempFile const database(root, "koltrane.db");
    QLM_TRY(store::backup_to(engine.store, database.path()));

    QLM_TRY(runtime::load_archive());
    ArchiveHandle writer(archive_library().archive_write_new());
    if (!writer)
        return fail("the archive could not be started", ErrorKind::Io);
    if (archive_library().archive_write_set_format_gnutar(writer.get()) != ARCHIVE_OK
        || archive_library().archive_write_add_filter_gzip(writer.get()) != ARCHIVE_OK
        || archive_library().archive_write_set_filter_option(writer.get(), "gzip", "compression-level", "1")
            != ARCHIVE_OK
        || archive_library().archive_write_open_filename(writer.get(), target.c_str()) != ARCHIVE_OK)
        return fail(archive_error(writer.get(), target.string()));

    if (include_in_backup(include, "koltrane.db"))
        QLM_TRY(add_file(writer.get(), database.path(), "koltrane.db"));
    std::error_code code;
    stdfs::recursive_directory_iterator walk(root, stdfs::directory_options::skip_permission_denied, code);
    for (; !code && walk != stdfs::recursive_directory_iterator(); walk.increment(code)) {
        auto const& entry = *walk;
        std::error_code facts;
        if (!entry.is_regular_file(facts) || facts)
            continue;
        auto const relative = entry.path().lexically_relative(root).generic_string();
        if (relative.empty() || excluded_from_backup(relative) || !include_in_backup(include, relative))
            continue;
        // A file renamed or removed since the walk listed it (the temporary name of a settings
        // save that has moved into place) is no longer part of the folder; nothing of it was
        // written yet.
        if (auto added = add_file(writer.get(), entry.path(), relative); !added) {
            if (added.error().kind() == ErrorKind::NotFound)
                continue;
            return std::unexpected(added.error());
        }
    }
    if (archive_library().archive_write_close(writer.get()) != ARCHIVE_OK)
        return fail(archive_error(writer.get(), target.string()));
    auto const size = stdfs::file_size(target, code);
    if (code)
        return fail(Error::from_error_code(code, target.string()));
    return size;
}

Result<std::vector<std::string>> check_backup_archive(stdfs::path const& path)
{
    // Skipping a member inflates its data too, so reading the headers checks everything.
    auto reader = QLM_TRY(TarReader::open(path));
    std::vector<std::string> names;
    while (auto member = QLM_TRY(reader.next()))
        names.push_back(std::move(member->name));
    return names;
}

std::string backup_file_name(engine::Engine const& engine)
{
    std::time_t const now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M", &local);
    return fmt::format("quillmere-{}-{}.qlmbackup", config::account_folder_name(engine.paths), stamp);
}

} // namespace qlm::account
