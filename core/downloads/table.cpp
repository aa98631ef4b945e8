/*
 * Holds the process-wide map of downloads, each access under one mutex. A producer puts an entry
 * in, reports with update and ends with finish or fail; readers get copies, so no reference into
 * the map leaves this code. Reports for a missing key do nothing, so a late one cannot bring a
 * removed entry back. discard is built from get and finish and does its file work between them,
 * with the lock free.
 */
#include "core/downloads/downloads.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

namespace qlm::downloads {

namespace {

struct Table {
    std::mutex mutex;
    // std::less<> lets a string_view be looked up without building a string.
    std::map<std::string, Entry, std::less<>> entries;
};

Table& table()
{
    static Table instance;
    return instance;
}

// Whatever Start does not name keeps its default, so replacing an entry also drops its old error,
// speed and pause request.
Entry fresh_entry(Start const& start)
{
    Entry entry;
    entry.progress.key = start.key;
    entry.progress.label = start.label;
    entry.progress.completed = start.completed;
    entry.progress.total = start.total;
    entry.progress.approx = start.approx;
    entry.progress.state = RUNNING;
    if (!start.part_path.empty())
        entry.part_path = start.part_path;
    return entry;
}

} // namespace

void start(Start const& start)
{
    auto entry = fresh_entry(start);
    std::lock_guard lock(table().mutex);
    table().entries.insert_or_assign(start.key, std::move(entry));
}

bool start_unless_running(Start const& start)
{
    auto entry = fresh_entry(start);
    std::lock_guard lock(table().mutex);
    auto& entries = table().entries;
    // A failed entry does not block: a retry replaces it.
    if (auto found = entries.find(start.key); found != entries.end() && found->second.running())
        return false;
    entries.insert_or_assign(start.key, std::move(entry));
    return true;
}

void update(std::string_view key, std::uint64_t completed, std::uint64_t total, std::uint64_t speed)
{
    std::lock_guard lock(table().mutex);
    auto found = table().entries.find(key);
    if (found == table().entries.end())
        return;
    auto& progress = found->second.progress;
    progress.completed = completed;
    progress.speed = speed;
    // 0 means unknown and must not wipe a total learned earlier.
    if (total > 0)
        progress.total = total;
    progress.state = RUNNING;
}

void fail(std::string_view key, std::string error)
{
    std::lock_guard lock(table().mutex);
    auto found = table().entries.find(key);
    if (found == table().entries.end())
        return;
    auto& progress = found->second.progress;
    progress.state = FAILED;
    progress.error = std::move(error);
    progress.speed = 0;
}

void finish(std::string_view key)
{
    std::lock_guard lock(table().mutex);
    if (auto found = table().entries.find(key); found != table().entries.end())
        table().entries.erase(found);
}

std::optional<Entry> get(std::string_view key)
{
    std::lock_guard lock(table().mutex);
    auto found = table().entries.find(key);
    if (found == table().entries.end())
        return std::nullopt;
    return found->second;
}

std::vector<Entry> list()
{
    std::vector<Entry> entries;
    {
        std::lock_guard lock(table().mutex);
        entries.reserve(table().entries.size());
        for (auto const& [key, entry] : table().entries)
            entries.push_back(entry);
    }
    std::ranges::stable_sort(
        entries, {}, [](Entry const& entry) -> std::string_view { return entry.progress.key; });
    return entries;
}

bool request_pause(std::string_view key)
{
    std::lock_guard lock(table().mutex);
    auto found = table().entries.find(key);
    if (found == table().entries.end() || !found->second.running())
        return false;
    // Neither update nor fail clears this; a new start under the key does.
    found->second.pause = true;
    return true;
}

bool pause_requested(std::string_view key)
{
    std::lock_guard lock(table().mutex);
    auto found = table().entries.find(key);
    return found != table().entries.end() && found->second.pause;
}

Result<> discard(std::string_view key, std::optional<std::filesystem::path> const& fallback)
{
    auto entry = get(key);
    if (entry && entry->running())
        return qlm::fail(STILL_DOWNLOADING);
    auto part = entry && entry->part_path ? entry->part_path : fallback;
    if (part) {
        std::error_code code;
        // Looks at a link itself, not its target, so a dangling link is still deleted.
        auto status = std::filesystem::symlink_status(*part, code);
        // A file that cannot even be examined counts as gone.
        if (!code && status.type() != std::filesystem::file_type::not_found) {
            // False without an error code means the file vanished meanwhile, which is fine.
            if (!std::filesystem::remove(*part, code) && code)
                return qlm::fail(Error::from_error_code(code, "could not delete " + part->string()));
        }
    }
    finish(key);
    return {};
}

std::uint64_t speed_sample(SpeedWindow& window, std::uint64_t completed, SpeedClock::time_point now)
{
    using Seconds = std::chrono::duration<double>;
    window.emplace_back(now, completed);
    // Samples (0 s, 0), (3 s, 300), (6 s, 900): the first is over 5 s old and goes, leaving 600
    // bytes over 3 s, or 200 per second.
    while (window.size() > 2 && Seconds(now - window.front().first).count() > 5.0)
        window.pop_front();
    auto const& [oldest_time, oldest_completed] = window.front();
    double span = std::max(0.0, Seconds(now - oldest_time).count());
    if (span < 0.5)
        return 0;
    // A count that went backwards gives 0 instead of wrapping around.
    double rate = static_cast<double>(completed > oldest_completed ? completed - oldest_completed : 0) / span;
    constexpr double LIMIT = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
    // LIMIT rounds up to 2^64 as a double, and converting a value that large is undefined, hence
    // the test with >=.
    return rate >= LIMIT ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(rate);
}

} // namespace qlm::downloads
