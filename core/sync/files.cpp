#include "core/sync/sync.hpp"

#include "core/agents/agents.hpp"
#include "core/base/encoding.hpp"
#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/services/services.hpp"
#include "core/trash/trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace qlm::sync {

namespace stdfs = std::filesystem;

namespace {

std::int64_t mtime_ms_of(struct stat const& facts)
{
    if (facts.st_mtim.tv_sec < 0)
        return 0;
    return static_cast<std::int64_t>(facts.st_mtim.tv_sec) * 1000 + facts.st_mtim.tv_nsec / 1'000'000;
}

std::optional<struct stat> facts_of(stdfs::path const& path, bool follow)
{
    struct stat facts { };
    if ((follow ? ::stat(path.c_str(), &facts) : ::lstat(path.c_str(), &facts)) != 0)
        return std::nullopt;
    return facts;
}

// Lines split at line feeds, one carriage return before each taken off; a last line without a
// line feed counts.
std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    if (text.empty())
        return lines;
    for (;;) {
        auto const end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(end + 1);
        if (text.empty())
            break;
    }
    return lines;
}

std::uint64_t base64_length(std::uint64_t size)
{
    return (size + 2) / 3 * 4;
}

void set_mtime(stdfs::path const& path, std::int64_t mtime_ms)
{
    timespec times[2] {};
    times[0].tv_nsec = UTIME_OMIT;
    auto seconds = mtime_ms / 1000;
    auto millis = mtime_ms % 1000;
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = static_cast<long>(millis * 1'000'000);
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The plain file rule: replaced only by a newer copy, or by different bytes of the same time. The
// look at the local copy and the write are one step under the file's lock, so that a change made
// here between them is never written over by an older copy.
Result<std::optional<std::string>> write_plain(
    stdfs::path const& target, std::string_view relative, std::string_view bytes, std::int64_t mtime_ms)
{
    fs::FileLock const lock(target);
    if (auto const local = facts_of(target, false)) {
        // A folder is never replaced by a file: that would only fail, and end the whole bundle.
        if (S_ISDIR(local->st_mode))
            return std::nullopt;
        auto const local_ms = mtime_ms_of(*local);
        if (local_ms > mtime_ms)
            return std::nullopt;
        if (local_ms == mtime_ms) {
            auto const current = fs::read_file(target);
            if (current && *current == bytes)
                return std::nullopt;
        }
    }
    QLM_TRY(fs::replace_file(target, bytes));
    set_mtime(target, mtime_ms);
    auto const after = facts_of(target, false);
    if (!after || mtime_ms_of(*after) == mtime_ms)
        return std::string(relative);
    return fmt::format("{} (its time could not be kept: {} instead of {})", relative, mtime_ms_of(*after), mtime_ms);
}

// The memory merge, read, merged and written as one step under the file's lock, which every append
// to it also holds: a line added here meanwhile is never lost. A local copy that cannot be read as
// UTF-8 stays as it is: taking it for the empty text would replace its lines with the incoming
// ones.
Result<std::optional<std::string>> write_memory(
    stdfs::path const& target, std::string_view relative, std::string_view bytes)
{
    auto const incoming = text::to_valid_utf8(bytes);
    bool wrote = false;
    auto const written = fs::update_file(
        target, [&](std::optional<std::string_view> local) -> Result<std::optional<std::string>> {
            if (local && !text::is_valid_utf8(*local))
                return std::nullopt;
            auto merged = merge_lines(local.value_or(""), incoming);
            // A missing file is made even when empty: else the two manifests differ in every round.
            if (local && merged == *local)
                return std::nullopt;
            wrote = true;
            return merged;
        });
    // A local copy that cannot be read is left as it is, as one that is not UTF-8.
    if (!wrote)
        return std::nullopt;
    QLM_TRY(written);
    return fmt::format("{} (memory lines added)", relative);
}

// agents/<slug> of a synced path inside an agent's folder; none for the rest.
std::optional<stdfs::path> agent_folder_of(stdfs::path const& root, std::string_view relative)
{
    constexpr std::string_view AGENTS = "agents/";
    if (!relative.starts_with(AGENTS))
        return std::nullopt;
    auto const rest = relative.substr(AGENTS.size());
    auto const slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    return root / "agents" / std::string(rest.substr(0, slash));
}

} // namespace

bool is_safe_relative_path(std::string_view path)
{
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos
        || path.find('\0') != std::string_view::npos)
        return false;
    for (;;) {
        auto const slash = path.find('/');
        auto const part = path.substr(0, slash);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        path.remove_prefix(slash + 1);
    }
}

std::optional<stdfs::path> synced_target(stdfs::path const& root, std::string_view relative)
{
    if (!is_safe_relative_path(relative))
        return std::nullopt;
    // A name no file here may have is left out like a path that leads out, not failed: the rest of
    // the bundle still comes in.
    if (!fs::check_new_path(root / relative))
        return std::nullopt;
    for (auto const name : SYNCED_NAMES) {
        if (relative == name) {
            auto target = fs::contained_path(root, name);
            return target ? std::optional(std::move(*target)) : std::nullopt;
        }
        if (!relative.starts_with(name) || relative.size() <= name.size() || relative[name.size()] != '/')
            continue;
        auto const place = root / name;
        auto const rest = relative.substr(name.size() + 1);
        auto target = fs::contained_path(place, rest);
        if (!target)
            return std::nullopt;
        // The place may be a link; nothing below it may be.
        auto walk = place;
        for (auto const& part : stdfs::path(rest)) {
            walk /= part;
            auto const facts = facts_of(walk, false);
            if (!facts)
                break;
            if (S_ISLNK(facts->st_mode))
                return std::nullopt;
        }
        return std::move(*target);
    }
    return std::nullopt;
}

std::vector<records::FileEntry> scan_files(stdfs::path const& root)
{
    auto const tombstones = trash::read_tombstones(root);
    std::vector<records::FileEntry> entries;
    auto const consider = [&](stdfs::path const& path, std::string relative, struct stat const& facts) {
        if (relative.ends_with('~') || relative.find("/.") != std::string::npos)
            return;
        if (static_cast<std::uint64_t>(facts.st_size) > records::SYNC_FILE_LIMIT)
            return;
        auto const mtime_ms = mtime_ms_of(facts);
        if (trash::is_under_any(relative, mtime_ms, tombstones))
            return;
        auto content = fs::read_file(path);
        if (!content)
            return;
        if (records::is_memory_file(relative) && !text::is_valid_utf8(*content))
            return;
        auto hash = records::sync_file_hash(relative, *content);
        entries.push_back({std::move(relative), mtime_ms, static_cast<std::uint64_t>(facts.st_size), std::move(hash)});
    };
    for (auto const name : SYNCED_NAMES) {
        auto const place = root / name;
        auto const facts = facts_of(place, true);
        if (!facts)
            continue;
        if (S_ISREG(facts->st_mode)) {
            consider(place, std::string(name), *facts);
            continue;
        }
        if (!S_ISDIR(facts->st_mode))
            continue;
        std::error_code code;
        stdfs::recursive_directory_iterator walk(place, stdfs::directory_options::skip_permission_denied, code);
        for (; !code && walk != stdfs::recursive_directory_iterator(); walk.increment(code)) {
            auto const& path = walk->path();
            auto const entry_facts = facts_of(path, false);
            if (!entry_facts)
                continue;
            // Hidden folders hold nothing that is synced; links are neither followed nor listed.
            if (S_ISDIR(entry_facts->st_mode) && path.filename().native().starts_with('.'))
                walk.disable_recursion_pending();
            if (!S_ISREG(entry_facts->st_mode))
                continue;
            auto relative = std::string(name) + "/" + text::to_valid_utf8(path.lexically_relative(place).generic_string());
            consider(path, std::move(relative), *entry_facts);
        }
    }
    std::sort(entries.begin(), entries.end(), [](auto const& a, auto const& b) { return a.path < b.path; });
    entries.erase(std::unique(entries.begin(), entries.end(), [](auto const& a, auto const& b) { return a.path == b.path; }),
        entries.end());
    return entries;
}

void drop_tombstoned_files(std::vector<records::FileEntry>& files, FileTombstones const& tombstones)
{
    std::erase_if(files, [&](auto const& entry) { return trash::is_under_any(entry.path, entry.mtime_ms, tombstones); });
}

bool BundleBudget::take(std::uint64_t estimate)
{
    if (used > 0 && used + estimate > limit)
        return false;
    used += estimate;
    return true;
}

std::vector<records::FileData> read_files(
    std::span<std::string const> paths, stdfs::path const& root, BundleBudget& budget, std::size_t* reached)
{
    std::vector<records::FileData> files;
    std::size_t gone_through = 0;
    for (; gone_through < paths.size(); ++gone_through) {
        auto const& relative = paths[gone_through];
        if (files.size() == FILES_PER_BUNDLE)
            break;
        auto const target = synced_target(root, relative);
        if (!target)
            continue;
        auto const facts = facts_of(*target, true);
        if (!facts || !S_ISREG(facts->st_mode) || static_cast<std::uint64_t>(facts->st_size) > records::SYNC_FILE_LIMIT)
            continue;
        if (!budget.take(relative.size() + base64_length(static_cast<std::uint64_t>(facts->st_size)) + 64))
            break;
        auto content = fs::read_file(*target);
        if (!content)
            continue;
        files.push_back({relative, mtime_ms_of(*facts), encoding::base64_encode(*content)});
    }
    if (reached)
        *reached = gone_through;
    return files;
}

std::string merge_lines(std::string_view local, std::string_view incoming)
{
    std::unordered_set<std::string_view> seen;
    for (auto const line : split_lines(local))
        seen.insert(line);
    std::string result(local);
    while (result.ends_with('\n'))
        result.pop_back();
    for (auto const line : split_lines(incoming)) {
        if (text::trim(line).empty() || !seen.insert(line).second)
            continue;
        if (!result.empty())
            result += '\n';
        result += line;
    }
    if (!result.empty())
        result += '\n';
    return result;
}

Result<FilesWritten> apply_files(std::vector<records::FileData> files, stdfs::path const& root)
{
    auto const is_tombstone = [](records::FileData const& file) { return file.path.starts_with("tombstones/"); };
    std::stable_partition(files.begin(), files.end(), is_tombstone);
    auto tombstones = trash::read_tombstones(root);
    FilesWritten written;
    for (auto const& file : files) {
        auto const target = synced_target(root, file.path);
        if (!target)
            continue;
        if (!is_tombstone(file) && !tombstones.empty() && trash::is_under_any(file.path, file.mtime_ms, tombstones))
            continue;
        auto const bytes = QLM_TRY(encoding::base64_decode(file.content_b64));
        std::string_view const content(reinterpret_cast<char const*>(bytes.data()), bytes.size());
        QLM_TRY(fs::create_folders(target->parent_path()));
        std::optional<std::string> note;
        // A file of an agent's folder is written under the agent's lock, as every other writer of
        // the folder writes.
        std::optional<fs::FileLock> agent;
        if (auto const folder = agent_folder_of(root, file.path))
            agent.emplace(agents::lock_agent(*folder));
        if (file.path == services::SERVICES_FILE_NAME) {
            if (QLM_TRY(services::merge_services_file(root, text::to_valid_utf8(content))))
                note = fmt::format("{} (services merged)", file.path);
        } else if (records::is_memory_file(file.path)) {
            note = QLM_TRY(write_memory(*target, file.path, content));
        } else {
            note = QLM_TRY(write_plain(*target, file.path, content, file.mtime_ms));
            if (note && is_tombstone(file))
                tombstones = trash::read_tombstones(root);
        }
        if (note) {
            written.count += 1;
            written.notes.push_back(std::move(*note));
        }
    }
    trash::housekeep(root);
    return written;
}

} // namespace qlm::sync
