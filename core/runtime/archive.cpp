#include "core/runtime/runtime.hpp"

#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/process/process.hpp"
#include "core/util/paths.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace qlm::runtime {

namespace {

namespace stdfs = std::filesystem;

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
        if (rest.substr(0, slash) == "..")
            return fmt::format("{} leads out of the folder", path);
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return std::nullopt;
}

struct ArchiveCloser {
    void operator()(struct archive* reader) const { archive_read_free(reader); }
};

Result<> write_entry_data(struct archive* reader, stdfs::path const& target, mode_t mode)
{
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return fail(Error::from_errno(errno, "creating " + target.string()));
    // The umask must not make a program unrunnable; the archive's own bits count.
    (void)::fchmod(fd, mode);
    void const* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    Result<> outcome;
    while (true) {
        int read = archive_read_data_block(reader, &block, &size, &offset);
        if (read == ARCHIVE_EOF)
            break;
        if (read != ARCHIVE_OK && read != ARCHIVE_WARN) {
            outcome = fail(archive_error_string(reader) ? archive_error_string(reader) : "damaged entry");
            break;
        }
        if (::lseek(fd, offset, SEEK_SET) < 0) {
            outcome = fail(Error::from_errno(errno, "writing " + target.string()));
            break;
        }
        auto const* bytes = static_cast<char const*>(block);
        while (size > 0) {
            auto wrote = ::write(fd, bytes, size);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote < 0) {
                outcome = fail(Error::from_errno(errno, "writing " + target.string()));
                break;
            }
            bytes += wrote;
            size -= static_cast<std::size_t>(wrote);
        }
        if (!outcome)
            break;
    }
    if (::close(fd) != 0 && outcome)
        outcome = fail(Error::from_errno(errno, "writing " + target.string()));
    return outcome;
}

Result<> unpack_zip(stdfs::path const& archive, stdfs::path const& destination, std::string const& name)
{
    // The file's own open error first, in the system's words.
    if (int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC); fd < 0)
        return fail(Error::from_errno(errno, "opening " + name));
    else
        ::close(fd);
    std::unique_ptr<struct archive, ArchiveCloser> reader(archive_read_new());
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_filename(reader.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK)
        return fail(archive_error_string(reader.get()), ErrorKind::Parse);

    auto refuse = [&](std::string const& cause) {
        return failf(ErrorKind::InvalidInput, "could not unpack {}: {}", name, cause);
    };
    struct archive_entry* entry = nullptr;
    while (true) {
        int next = archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF)
            return {};
        if (next != ARCHIVE_OK && next != ARCHIVE_WARN)
            return refuse(archive_error_string(reader.get()));
        char const* raw = archive_entry_pathname(entry);
        std::string path = raw ? raw : "";
        if (auto reason = climbing_reason(path))
            return refuse(*reason);
        auto const type = archive_entry_filetype(entry);
        if (type == AE_IFLNK || archive_entry_hardlink(entry) != nullptr)
            return refuse(fmt::format("{} is a link", path));
        auto target = destination / path;
        std::error_code code;
        if (type == AE_IFDIR) {
            stdfs::create_directories(target, code);
            if (code)
                return refuse(Error::from_error_code(code, "creating " + path).full_text());
            continue;
        }
        if (type != AE_IFREG)
            return refuse(fmt::format("{} is not a file or a folder", path));
        stdfs::create_directories(target.parent_path(), code);
        if (code)
            return refuse(Error::from_error_code(code, "creating " + path).full_text());
        // Without setuid, setgid and sticky; an entry made without modes gets the usual ones.
        mode_t mode = archive_entry_perm(entry) & 0777;
        if (mode == 0)
            mode = 0644;
        if (auto written = write_entry_data(reader.get(), target, mode); !written)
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
        if (!line.empty())
            last = std::string(line);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return last;
}

// A link that tar made pointing outside the folder could lead a later step out of it.
Result<> check_links_stay_inside(stdfs::path const& destination, std::string const& name)
{
    std::error_code code;
    for (auto it = stdfs::recursive_directory_iterator(destination, code); !code && it != stdfs::end(it);
         it.increment(code)) {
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
    default: options.args = {"-xf"}; break;
    }
    options.args.insert(options.args.end(), {archive.string(), "-C", destination.string()});
    auto ran = Process::run(std::move(options), {.time_limit = std::chrono::hours(24)});
    if (!ran)
        return fail(tar_start_error(name, ran.error()));
    if (!ran->status.success()) {
        auto line = last_line(ran->stderr_bytes);
        return failf(ErrorKind::Other, "could not unpack {} ({} archive){}", name, archive_kind_name(kind),
            line.empty() ? "" : ": " + line);
    }
    return check_links_stay_inside(destination, name);
}

} // namespace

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
    aside += ".old";
    std::error_code code;
    stdfs::remove_all(aside, code);
    bool had_old = stdfs::exists(stdfs::symlink_status(part_folder, code));
    if (had_old) {
        stdfs::rename(part_folder, aside, code);
        if (code)
            return fail(Error::from_error_code(code, "moving aside " + part_folder.string()));
    }
    stdfs::rename(fresh, part_folder, code);
    if (code) {
        auto error = Error::from_error_code(code, "moving " + fresh.string() + " to " + part_folder.string());
        if (had_old) {
            std::error_code ignored;
            stdfs::rename(aside, part_folder, ignored);
        }
        return fail(std::move(error));
    }
    stdfs::remove_all(aside, code);
    return {};
}

} // namespace qlm::runtime
