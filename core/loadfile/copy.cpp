/*
 * Copies a picked file or folder to a target path with progress events, and holds small checks and
 * lookups for what was picked. A file is written under a staging name beside the target, synced,
 * checked against the source's size and then moved into place, so a cut copy does not appear under
 * the final name. A folder is built file by file in a staging folder in the same way, then handed
 * over as a whole. Both kinds of copy hold a TargetTurn on their target from before the staging
 * name is touched until they return.
 */
#include "core/loadfile/loadfile.hpp"

#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/paths.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>

namespace qlm::loadfile {

namespace {

namespace stdfs = std::filesystem;

// The most bytes moved in one step; the clock is looked at once after each step.
constexpr std::size_t BLOCK = 4 * 1024 * 1024;
constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(400);

// One copy at a time per target path, across every load of the process: a second load of the
// same thing waits instead of writing into the first one's staging name.
class TargetTurn {
public:
    // The key is normalized as text, so "a/./b" and "a/b" share a turn, but links are not
    // resolved. A thread that already holds a target's turn would wait forever if it asked for the
    // same one again.
    explicit TargetTurn(stdfs::path const& target)
        : m_key(target.lexically_normal().string())
    {
        std::unique_lock lock(mutex());
        freed().wait(lock, [&] { return !busy().contains(m_key); });
        busy().insert(m_key);
    }
    TargetTurn(TargetTurn const&) = delete;
    TargetTurn& operator=(TargetTurn const&) = delete;
    ~TargetTurn()
    {
        {
            std::lock_guard lock(mutex());
            busy().erase(m_key);
        }
        // All targets share one condition variable, so waking a single waiter could pick one whose
        // own target is still busy and leave the right one asleep.
        freed().notify_all();
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex value;
        return value;
    }
    static std::condition_variable& freed()
    {
        static std::condition_variable value;
        return value;
    }
    static std::set<std::string>& busy()
    {
        static std::set<std::string> value;
        return value;
    }

    std::string m_key;
};

stdfs::path staging_path(stdfs::path const& target)
{
    // Appends to the last name rather than adding a path component: "m/a.bin" becomes
    // "m/a.bin.copying", in the same folder.
    auto staging = target;
    staging += ".copying";
    return staging;
}

// A file descriptor read from, closed when it goes.
class Source {
public:
    static Result<Source> open(stdfs::path const& path)
    {
        int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return fail(Error::from_errno(errno, "opening " + path.string()));
        return Source(fd);
    }
    Source(Source&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Source(Source const&) = delete;
    Source& operator=(Source const&) = delete;
    Source& operator=(Source&&) = delete;
    ~Source()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    int fd() const { return m_fd; }

    // The bytes read into the buffer; 0 at the end.
    Result<std::size_t> read(std::string& buffer) const
    {
        for (;;) {
            // Asks for buffer.size() bytes, so the caller must size the buffer first: an empty one
            // would give 0 and look like the end of the file.
            auto const got = ::read(m_fd, buffer.data(), buffer.size());
            if (got >= 0)
                return static_cast<std::size_t>(got);
            if (errno != EINTR)
                return fail(Error::from_errno(errno, "reading the picked file"));
        }
    }

private:
    explicit Source(int fd)
        : m_fd(fd)
    {
    }

    int m_fd = -1;
};

json::Value progress_event(std::string_view label, std::uint64_t completed, std::uint64_t total,
    std::chrono::steady_clock::duration elapsed)
{
    // The floor of one millisecond keeps the division away from zero. Speed is the average since
    // the start: 8388608 bytes after 2 seconds give 4194304 per second.
    double const seconds = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
    auto const speed = static_cast<std::uint64_t>(static_cast<double>(completed) / seconds);
    return json::Object {
        {"status", std::string(label)}, {"completed", completed}, {"total", total}, {"speed", speed}};
}

// Whether a failed in-kernel copy is the disk's fault rather than the picked file's.
bool is_write_errno(int code)
{
    // One copy_file_range call both reads and writes, so the error code is all there is to tell
    // the two sides apart.
    return code == ENOSPC || code == EFBIG || code == EDQUOT || code == EROFS;
}

// Copies the bytes into the open staging file; the count copied. The kernel copies the blocks
// itself where it can (no pass through this program's memory); where it cannot for these two
// files, the blocks are read and written here.
Result<std::uint64_t> copy_bytes(Source const& source, fs::File const& staging, std::uint64_t total,
    std::string_view label, Progress const& progress, Clock const& clock)
{
    std::string buffer;
    bool in_kernel = true;
    auto const start = clock();
    auto last_event = start;
    std::uint64_t copied = 0;
    for (;;) {
        std::size_t got = 0;
        if (in_kernel) {
            // Null offsets make the kernel use and advance both files' own positions, so the next
            // call carries on where this one stopped, even after a short copy.
            auto const moved = ::copy_file_range(source.fd(), nullptr, staging.fd(), nullptr, BLOCK, 0);
            if (moved < 0) {
                int const code = errno;
                if (code == EINTR)
                    continue;
                // Falls back only while nothing has been copied: both files still stand at their
                // start, so the buffered loop begins with the first byte. The same codes later on
                // are reported as failures.
                if (copied == 0 && (code == EXDEV || code == ENOSYS || code == EINVAL || code == EOPNOTSUPP)) {
                    in_kernel = false;
                    continue;
                }
                if (is_write_errno(code))
                    return fail(runtime::disk_write_error(Error::from_errno(code, "writing the copy")));
                return fail(Error::from_errno(code, "reading the picked file"));
            }
            got = static_cast<std::size_t>(moved);
        } else {
            // Allocated on the first buffered step, so a copy done in the kernel never pays for
            // the block.
            if (buffer.empty())
                buffer.resize(BLOCK);
            got = QLM_TRY(source.read(buffer));
            if (got > 0) {
                if (auto written = staging.write_all(std::string_view(buffer.data(), got)); !written)
                    return fail(runtime::disk_write_error(written.error()));
            }
        }
        // Zero means the end of the source on either path. An empty file returns here at once with
        // a count of 0.
        if (got == 0)
            return copied;
        copied += got;
        auto const now = clock();
        // Measured from the last event, or from the start for the first one, so a copy that takes
        // under 400 ms sends no event at all. The end of the copy is told by the returned count,
        // not by an event.
        if (now - last_event > PROGRESS_EVERY) {
            last_event = now;
            // A slow or vanished reader never holds the copy up: the event is dropped then.
            (void)progress.try_send(progress_event(label, copied, total, now - start));
        }
    }
}

Result<std::uint64_t> copy_to_staging(stdfs::path const& source, stdfs::path const& staging,
    std::uint64_t total, std::string_view label, Progress const& progress, Clock const& clock)
{
    // The source is opened first, so one that cannot be opened does not create or truncate a
    // staging file.
    auto input = QLM_TRY(Source::open(source));
    auto output = QLM_TRY(fs::File::open_truncated(staging));
    auto const copied = QLM_TRY(copy_bytes(input, output, total, label, progress, clock));
    // Synced before the rename, so the final name never holds less than the whole file.
    if (::fdatasync(output.fd()) != 0)
        return fail(runtime::disk_write_error(Error::from_errno(errno, "syncing the copy")));
    return copied;
}

} // namespace

Result<stdfs::path> require_file(stdfs::path const& path)
{
    std::error_code code;
    // The error_code overload gives false instead of throwing when the path is missing or cannot
    // be examined, so those cases get the same message.
    if (!stdfs::is_regular_file(path, code))
        return fail("Pick the file itself, not a folder.", ErrorKind::InvalidInput);
    return path;
}

Result<stdfs::path> require_folder(stdfs::path const& path)
{
    std::error_code code;
    if (!stdfs::is_directory(path, code))
        return fail("Pick the folder that holds its files.", ErrorKind::InvalidInput);
    return path;
}

Result<std::string> read_head(stdfs::path const& path, std::size_t count)
{
    auto head = QLM_TRY(fs::read_head(path, count));
    return std::move(head.bytes);
}

Result<> read_json_file(stdfs::path const& path)
{
    auto const content = QLM_TRY(fs::read_file(path));
    if (!text::is_valid_utf8(content))
        return failf(ErrorKind::Parse, "{} is not UTF-8 text", path.string());
    // The parsed value is dropped; the call only establishes that the text reads as JSON.
    if (!json::parse(content))
        return failf(ErrorKind::Parse, "{} in that folder is damaged (it does not read as JSON).",
            util::file_name_text(path));
    return {};
}

std::string size_text(std::uint64_t bytes)
{
    // Decimal units: 1500000000 gives "1.50 GB", 2345678 gives "2 MB" and 999999 gives "999999
    // bytes". Rounding can reach the next unit, as 999999999 gives "1000 MB".
    if (bytes >= 1'000'000'000)
        return fmt::format("{:.2f} GB", static_cast<double>(bytes) / 1e9);
    if (bytes >= 1'000'000)
        return fmt::format("{:.0f} MB", static_cast<double>(bytes) / 1e6);
    return fmt::format("{} bytes", bytes);
}

Result<std::uint64_t> copy_with_progress(stdfs::path const& source, stdfs::path const& target,
    std::string_view label, Progress const& progress, Clock const& clock)
{
    QLM_TRY(fs::create_folders(target.parent_path()));
    std::error_code code;
    auto const total = stdfs::file_size(source, code);
    if (code)
        return fail(Error::from_error_code(code, "reading the size of " + source.string()));
    TargetTurn turn(target);
    auto const staging = staging_path(target);
    auto copied = copy_to_staging(source, staging, total, label, progress, clock);
    // The count must equal the size taken before the copy, so a source that changed length
    // meanwhile is refused rather than moved into place.
    if (copied && *copied == total) {
        auto moved = fs::move_entry(staging, target);
        if (moved)
            return copied;
        // Replaces the count with the move's error, so that the return after the cleanup reports
        // it.
        copied = fail(std::move(moved).error());
    }
    // A cut or failed copy is never left behind to fill the disk.
    stdfs::remove(staging, code);
    if (!copied)
        return copied;
    return failf(ErrorKind::Io, "the copy stopped part-way ({} of {} bytes)", *copied, total);
}

Result<std::uint64_t> copy_folder(stdfs::path const& source, stdfs::path const& target,
    std::string_view label, NameFilter const& filter, Progress const& progress, Clock const& clock)
{
    auto const files = walk_matching_files(source, filter);
    if (files.empty())
        return fail("That folder has none of the files this needs.", ErrorKind::NotFound);
    TargetTurn turn(target);
    auto const staging = staging_path(target);
    std::error_code ignored;
    // Files left in the staging folder by an earlier copy would otherwise be handed over to the
    // target along with the new ones.
    stdfs::remove_all(staging, ignored);
    std::uint64_t copied = 0;
    for (std::size_t k = 0; k < files.size(); ++k) {
        auto const file_label = fmt::format("{} ({} of {})", label, k + 1, files.size());
        // Each file takes its own turn and staging name inside the staging folder: for target "m",
        // "a/b.bin" is written as "m.copying/a/b.bin.copying" first. Those keys differ from "m",
        // so the turn held here does not block them. Progress totals are per file, and the label
        // tells which one.
        copied += QLM_TRY(
            copy_with_progress(files[k].source, staging / files[k].relative, file_label, progress, clock));
    }
    QLM_TRY(runtime::replace_part_folder(staging, target));
    return copied;
}

// The entries come in whatever order the directory gives them, which the standard leaves
// unspecified, and subfolders are listed but not entered.
Result<std::vector<stdfs::path>> folder_entries(stdfs::path const& folder)
{
    std::error_code code;
    stdfs::directory_iterator listing(folder, code);
    if (code)
        return fail(Error::from_error_code(code, "listing " + folder.string()));
    std::vector<stdfs::path> entries;
    for (; !code && listing != stdfs::directory_iterator(); listing.increment(code))
        entries.push_back(listing->path());
    return entries;
}

std::optional<stdfs::path> first_matching(std::span<stdfs::path const> paths, NameFilter const& filter)
{
    // The filter sees the file name, not the whole path. When several match, the order of the span
    // decides.
    auto const found = std::ranges::find_if(
        paths, [&](stdfs::path const& path) { return filter(util::file_name_text(path)); });
    if (found == paths.end())
        return std::nullopt;
    return *found;
}

} // namespace qlm::loadfile
