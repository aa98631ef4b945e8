/*
 * Recognises an archive by its first bytes and unpacks it into a folder, zips through ZipReader
 * and the tar kinds through the tar program. Zip entries are checked one by one before they are
 * written, whereas tar's result is checked after its run, so in both cases a refusal can leave
 * entries already unpacked in the destination. Putting a finished folder in the place of an old
 * one is a separate step, replace_part_folder, which keeps the old folder aside until the new one
 * is in place.
 */
#include "core/runtime/runtime.hpp"

#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/process/process.hpp"
#include "core/runtime/zip_reader.hpp"
#include "core/util/paths.hpp"

#include <system_error>

#include <fmt/format.h>

namespace qlm::runtime {

namespace {

namespace stdfs = std::filesystem;

// Just enough bytes to reach the end of the tar mark: it starts at 257 and is 5 long, and 257 + 5
// = 262.
constexpr std::size_t KIND_HEAD = 262;

bool starts_with_bytes(std::string_view head, std::string_view bytes)
{
    return head.substr(0, bytes.size()) == bytes;
}

std::string name_of(stdfs::path const& archive)
{
    return util::file_name_text(archive);
}

// Which entries a zip may hold: a relative path that stays below the destination.
std::optional<std::string> climbing_reason(std::string_view path)
{
    if (path.empty())
        return "an entry without a name";
    if (path.starts_with('/'))
        return fmt::format("{} is an absolute path", path);
    std::string_view rest = path;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        // Whole parts are compared, so "a..b" passes, while "a/../b" is refused at its second part
        // although it would end up inside the destination.
        if (rest.substr(0, slash) == "..")
            return fmt::format("{} leads out of the folder", path);
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return std::nullopt;
}

Result<> unpack_zip(stdfs::path const& archive, stdfs::path const& destination, std::string const& name)
{
    auto reader = QLM_TRY(ZipReader::open(archive));
    auto refuse = [&](std::string const& cause) {
        return failf(ErrorKind::InvalidInput, "could not unpack {}: {}", name, cause);
    };
    using Kind = ZipReader::Entry::Kind;
    while (true) {
        auto next = reader.next();
        if (!next)
            return refuse(next.error().full_text());
        // A result without an entry means the end of the archive, the only way to leave the loop
        // with success; a read error was handled just above.
        if (!*next)
            return {};
        auto const& entry = **next;
        if (auto reason = climbing_reason(entry.path))
            return refuse(*reason);
        if (entry.kind == Kind::Link)
            return refuse(fmt::format("{} is a link", entry.path));
        if (entry.kind == Kind::Other)
            return refuse(fmt::format("{} is not a file or a folder", entry.path));
        auto const target = destination / entry.path;
        // A zip need not list a folder before the files in it, so a file's parent folders are made
        // here too.
        if (auto made = fs::create_folders(entry.kind == Kind::Folder ? target : target.parent_path()); !made)
            return refuse(made.error().full_text());
        if (entry.kind == Kind::Folder)
            continue;
        // Without setuid, setgid and sticky; an entry made without modes gets the usual ones.
        mode_t mode = entry.mode & 0777;
        // For example, a stored mode of 04755 is written as 0755, and one of 0 as 0644.
        if (auto written = reader.write_to(target, mode == 0 ? 0644 : mode); !written)
            return refuse(written.error().full_text());
    }
}

// The last line of tar's complaint that says something.
std::string last_line(std::string_view bytes)
{
    auto const text = text::to_valid_utf8(bytes);
    std::string_view rest = text;
    std::string last;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = text::trim(rest.substr(0, end));
        // Blank lines do not replace what was found before: "a\nb\n\n" gives "b".
        if (!line.empty())
            last = std::string(line);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return last;
}

// What tar made, which passed no check of ours: a link pointing outside the folder could lead a
// later step out of it, and a name that no new name may have is refused as unpack_zip refuses it.
Result<> check_what_tar_made(stdfs::path const& destination, std::string const& name)
{
    std::error_code code;
    // By default the iterator does not enter folders through links, so the walk itself stays
    // inside the destination. A listing error ends the loop and is reported after it.
    for (auto it = stdfs::recursive_directory_iterator(destination, code); !code && it != stdfs::end(it);
         it.increment(code)) {
        if (auto named = fs::check_new_name(it->path().filename().native()); !named)
            return failf(ErrorKind::InvalidInput, "could not unpack {}: {}", name, named.error().full_text());
        // Links that stay within the destination are allowed here, unlike in unpack_zip, which
        // refuses every link.
        if (!it->is_symlink(code) || fs::is_within(destination, it->path()))
            continue;
        return failf(ErrorKind::InvalidInput, "could not unpack {}: {} leads out of the folder", name,
            text::to_valid_utf8(it->path().lexically_relative(destination).native()));
    }
    if (code)
        return failf(ErrorKind::Io, "could not unpack {}: {}", name,
            Error::from_error_code(code, "listing").full_text());
    return {};
}

Result<> unpack_tar(
    stdfs::path const& archive, stdfs::path const& destination, std::string const& name, ArchiveKind kind)
{
    ProcessOptions options;
    options.program = "tar";
    switch (kind) {
    case ArchiveKind::Gzip: options.args = {"-xzf"}; break;
    case ArchiveKind::Xz: options.args = {"-xJf"}; break;
    case ArchiveKind::Bzip2: options.args = {"-xjf"}; break;
    case ArchiveKind::Zstd: options.args = {"--zstd", "-xf"}; break;
    // Plain tar comes here; unpack_archive has already dealt with Zip and Unknown.
    default: options.args = {"-xf"}; break;
    }
    // Each flag group ends in f, which takes the next argument as the archive, so the archive path
    // has to follow the flags directly.
    options.args.insert(options.args.end(), {archive.string(), "-C", destination.string()});
    auto ran = Process::run(std::move(options), {.time_limit = std::chrono::hours(24)});
    if (!ran)
        return fail(tar_start_error(name, ran.error()));
    if (!ran->status.success()) {
        auto line = last_line(ran->stderr_bytes);
        return failf(ErrorKind::Other, "could not unpack {} ({} archive){}", name, archive_kind_name(kind),
            line.empty() ? "" : ": " + line);
    }
    return check_what_tar_made(destination, name);
}

} // namespace

// The name of the file plays no part, so a download stored as "convert.part" is recognised as
// well. A file that cannot be read counts as Unknown.
ArchiveKind archive_kind(stdfs::path const& path)
{
    auto head = fs::read_head(path, KIND_HEAD);
    if (!head)
        return ArchiveKind::Unknown;
    std::string_view const bytes = head->bytes;
    auto const n = bytes.size();
    if (n >= 4 && (starts_with_bytes(bytes, "PK\x03\x04") || starts_with_bytes(bytes, "PK\x05\x06")))
        return ArchiveKind::Zip;
    if (n < 2)
        return ArchiveKind::Unknown;
    if (starts_with_bytes(bytes, "\x1f\x8b"))
        return ArchiveKind::Gzip;
    if (n >= 6 && starts_with_bytes(bytes, "\xfd\x37\x7a\x58\x5a"))
        return ArchiveKind::Xz;
    if (n == 2)
        return ArchiveKind::Unknown;
    if (starts_with_bytes(bytes, "BZh"))
        return ArchiveKind::Bzip2;
    if (n >= 4 && starts_with_bytes(bytes, "\x28\xb5\x2f\xfd"))
        return ArchiveKind::Zstd;
    // The length test must come first, because substr throws when 257 lies beyond the end. A tar
    // without this mark is Unknown, and unpack_archive refuses it.
    if (n == KIND_HEAD && bytes.substr(257, 5) == "ustar")
        return ArchiveKind::Tar;
    return ArchiveKind::Unknown;
}

std::string_view archive_kind_name(ArchiveKind kind)
{
    switch (kind) {
    case ArchiveKind::Zip: return "Zip";
    case ArchiveKind::Gzip: return "Gzip";
    case ArchiveKind::Xz: return "Xz";
    case ArchiveKind::Bzip2: return "Bzip2";
    case ArchiveKind::Zstd: return "Zstd";
    case ArchiveKind::Tar: return "Tar";
    case ArchiveKind::Unknown: break;
    }
    return "Unknown";
}

Result<> unpack_archive(stdfs::path const& archive, stdfs::path const& destination)
{
    auto const name = name_of(archive);
    auto const kind = archive_kind(archive);
    if (kind == ArchiveKind::Zip)
        return unpack_zip(archive, destination, name);
    if (kind == ArchiveKind::Unknown) {
        // Unknown also covers a file that could not be read, so asking for its size may fail too;
        // the message then says 0 bytes.
        std::error_code code;
        auto size = stdfs::file_size(archive, code);
        return failf(ErrorKind::InvalidInput,
            "{} is not an archive ({} bytes). The download may have been replaced by an error page or cut "
            "short; try again.",
            name, code ? 0 : size);
    }
    return unpack_tar(archive, destination, name, kind);
}

Error tar_start_error(std::string_view name, Error const& cause)
{
    return Error::format(ErrorKind::Other, "could not start tar to unpack {}: {}", name, cause.full_text());
}

Result<> replace_part_folder(stdfs::path const& fresh, stdfs::path const& part_folder)
{
    auto aside = part_folder;
    // The old folder becomes a sibling, "x" turning into "x.old", so that setting it aside is a
    // rename within the same parent folder.
    aside += ".old";
    std::error_code code;
    // A leftover from an earlier call has to go first, since a folder cannot be renamed onto one
    // that is not empty.
    stdfs::remove_all(aside, code);
    // symlink_status looks at the link itself, so even a link whose target is gone counts as old
    // and is moved aside.
    bool had_old = stdfs::exists(stdfs::symlink_status(part_folder, code));
    if (had_old) {
        stdfs::rename(part_folder, aside, code);
        if (code)
            return fail(Error::from_error_code(code, "moving aside " + part_folder.string()));
    }
    // The part's name may come from a catalogue: it is made through the check of a new name.
    if (auto moved = fs::move_entry(fresh, part_folder); !moved) {
        auto error = std::move(moved).error();
        // The old folder goes back to its place. If that fails too, the caller still gets the
        // error of the move, which is the cause.
        if (had_old) {
            std::error_code ignored;
            stdfs::rename(aside, part_folder, ignored);
        }
        return fail(std::move(error));
    }
    // The old folder is deleted only now that the new one is in place. A failure here does not
    // fail the call; the next call tries again at its start.
    stdfs::remove_all(aside, code);
    return {};
}

} // namespace qlm::runtime
