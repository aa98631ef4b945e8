/*
 * Writes the account folder into a compressed tar archive and reads such an archive through to
 * prove it whole. The build takes a copy of the database first, then walks the folder, and a path
 * must pass two filters: one for what is never archived, one for the parts chosen. Accepted files
 * go to the writer through one shared block, so no file is held whole. A build's temporary files
 * live in the folder's own tmp/, which the first filter leaves out, so an archive written there
 * never takes in itself.
 */
#include "core/account/backup.hpp"

#include "core/account/backup_tar.hpp"

#include "core/base/ids.hpp"
#include "core/config/data_dir.hpp"
#include "core/fs/fs.hpp"
#include "core/store/store.hpp"
#include "core/threads/heap.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <ctime>

namespace qlm::account {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view AGENTS_NAMES[] = {"agents"};
// The database counts as part of the chats: build_backup_archive asks for this name before it adds
// the copy.
constexpr std::string_view CHATS_NAMES[] = {"sessions", "koltrane.db"};
constexpr std::string_view MEMORY_NAMES[] = {"team-memory.md"};
constexpr std::string_view SKILLS_NAMES[] = {"skills"};
constexpr std::string_view SETTINGS_NAMES[]
    = {"config.toml", "secrets.toml", "defaults.json", "services.json", "ui"};
constexpr std::string_view FILES_NAMES[] = {"attachments", "media", "out"};

constexpr std::string_view NEVER_ARCHIVED[] = {"tmp", "models", "runtime", "scripts", "hf-cache"};
constexpr std::string_view NEVER_ARCHIVED_EXTENSIONS[] = {"part", "db-wal", "db-shm"};
constexpr std::size_t COPY_BLOCK = 1 << 16;

std::string_view first_component(std::string_view path)
{
    return path.substr(0, path.find('/'));
}

// The text after the last "." of the file's own name, unless that "." begins the name.
std::string_view extension_of(std::string_view path)
{
    auto const name = path.substr(path.rfind('/') + 1);
    auto const dot = name.rfind('.');
    // "a.db-wal" gives "db-wal", while a file named just ".part" has no extension and is archived.
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return name.substr(dot + 1);
}

// A file that grows meanwhile is cut at the size in its header; one that shrinks is padded.
Result<> add_file(TarWriter& writer, stdfs::path const& file, std::string const& name, std::string& block)
{
    auto const in = QLM_TRY(fs::File::open_read(file));
    // The size comes from the open descriptor, so it belongs to the file being read even if its
    // name passes to another file meanwhile.
    struct stat facts { };
    if (::fstat(in.fd(), &facts) != 0)
        return fail(Error::from_errno(errno, file.string()));
    QLM_TRY(writer.begin_member(name, static_cast<std::uint64_t>(facts.st_size)));
    for (auto left = static_cast<std::uint64_t>(facts.st_size); left > 0;) {
        // A read never asks for more than the header's size has left: 100,000 bytes arrive as
        // 65,536 and then 34,464.
        auto const got = QLM_TRY(in.read_full(std::span(block.data(), std::min<std::uint64_t>(left, block.size()))));
        if (got == 0)
            break;
        QLM_TRY(writer.write(std::string_view(block.data(), got)));
        left -= got;
    }
    return writer.end_member();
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

// With only "chats" chosen, "sessions/a" is taken, "skills/a" is refused because its part was left
// out, and "notes.txt" is taken because no part names it.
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
    // Only the jobs are left out: the first component here is "training", and that folder's other
    // files can still be archived.
    if (path.starts_with("training/jobs/"))
        return true;
    if (std::ranges::find(NEVER_ARCHIVED_EXTENSIONS, extension_of(path)) != std::end(NEVER_ARCHIVED_EXTENSIONS))
        return true;
    return path == "koltrane.db";
}

// Only the folder is made here, not the file; if that fails, the error appears when the path is
// written.
TempFile::TempFile(stdfs::path const& account_dir, std::string_view what)
    : m_path(account_dir / "tmp" / fmt::format("backup-{}-{}", ids::new_uuid_v4(), what))
{
    (void)fs::create_folders(m_path.parent_path());
}

// The error code keeps remove from throwing out of a destructor, and a file that was never written
// is no error.
TempFile::~TempFile()
{
    std::error_code ignored;
    stdfs::remove(m_path, ignored);
}

MemoryGivenBack::~MemoryGivenBack()
{
    give_back_memory();
}

Result<std::uint64_t> build_backup_archive(
    engine::Engine const& engine, std::span<std::string const> include, stdfs::path const& target)
{
    auto const& root = engine.paths.account_dir;
    // A copy of its own for each build, so that two builds never spoil each other's.
    TempFile const database(root, "koltrane.db");
    QLM_TRY(store::backup_to(engine.store, database.path()));

    auto writer = QLM_TRY(TarWriter::create(target));
    std::string block(COPY_BLOCK, '\0');
    if (include_in_backup(include, "koltrane.db"))
        QLM_TRY(add_file(writer, database.path(), "koltrane.db", block));
    std::error_code code;
    stdfs::recursive_directory_iterator walk(root, stdfs::directory_options::skip_permission_denied, code);
    for (; !code && walk != stdfs::recursive_directory_iterator(); walk.increment(code)) {
        auto const& entry = *walk;
        std::error_code facts;
        // Folders get no member of their own, so an empty one leaves no trace in the archive.
        if (!entry.is_regular_file(facts) || facts)
            continue;
        // Both filters and the member names use this form: relative to the folder, with "/"
        // between components.
        auto const relative = entry.path().lexically_relative(root).generic_string();
        if (relative.empty() || excluded_from_backup(relative) || !include_in_backup(include, relative))
            continue;
        // A file renamed or removed since the walk listed it (the temporary name of a settings
        // save that has moved into place) is no longer part of the folder; nothing of it was
        // written yet.
        if (auto added = add_file(writer, entry.path(), relative, block); !added) {
            if (added.error().kind() == ErrorKind::NotFound)
                continue;
            // Another failure ends the build, because a member may already be half written.
            return std::unexpected(added.error());
        }
    }
    QLM_TRY(writer.finish());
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
    // backup_file_entry recognises exactly this pattern when old backups are trimmed, so the two
    // must change together.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M", &local);
    return fmt::format("quillmere-{}-{}.qlmbackup", config::account_folder_name(engine.paths), stamp);
}

} // namespace qlm::account
