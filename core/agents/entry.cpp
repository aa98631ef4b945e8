#include "core/agents/agents.hpp"

#include "core/agents/kept.hpp"
#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/fs/stamp.hpp"
#include "core/log/log.hpp"
#include "core/toml/toml.hpp"
#include "core/util/text_pieces.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace qlm::agents {

namespace stdfs = std::filesystem;
using detail::AVATAR_NAMES;
using detail::exists_entry;
using detail::no_such_agent;

namespace {

std::optional<std::uint64_t> millis_since_epoch(timespec const& written)
{
    auto const millis = std::int64_t {written.tv_sec} * 1000 + written.tv_nsec / 1'000'000;
    // A file dated at the epoch (or before) has no version to show.
    if (millis <= 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(millis);
}

std::string folder_name(stdfs::path const& folder)
{
    return text::to_valid_utf8(folder.filename().string());
}

// The avatar found and its stamp; with the folder's stamp unchanged it is still the first.
using AvatarStamp = std::optional<std::pair<stdfs::path, fs::FileStamp>>;

// The agents as last read, each with the stamps of what it was read from: its agent.toml, its
// folder (an avatar added or removed) and the avatar it found.
struct KeptAgent {
    fs::FileStamp spec;
    fs::FileStamp folder;
    AvatarStamp avatar;
    AgentEntry entry;
};

struct AgentCache {
    std::mutex mutex;
    std::unordered_map<std::string, KeptAgent> agents;
};

// What loading has cost so far.
std::atomic<std::uint64_t> g_looked_at {0};
std::atomic<std::uint64_t> g_parsed {0};

AgentCache& agent_cache()
{
    // Never destroyed: agents may still be loaded while the process exits.
    static auto* cache = new AgentCache;
    return *cache;
}

std::optional<AgentEntry> kept_agent(
    stdfs::path const& folder, fs::FileStamp const& spec, std::optional<fs::FileStamp> const& folder_stamp)
{
    if (!folder_stamp)
        return std::nullopt;
    auto& cache = agent_cache();
    std::lock_guard lock(cache.mutex);
    auto kept = cache.agents.find(folder.native());
    if (kept == cache.agents.end())
        return std::nullopt;
    auto const& agent = kept->second;
    bool const same = agent.spec == spec && agent.folder == *folder_stamp
        && (!agent.avatar || fs::stamp_of(agent.avatar->first) == agent.avatar->second);
    if (!same) {
        cache.agents.erase(kept);
        return std::nullopt;
    }
    return agent.entry;
}

// A link among the avatar names could point to a file that comes or goes without the folder changing.
bool no_linked_avatar(stdfs::path const& folder)
{
    return std::ranges::none_of(AVATAR_NAMES, [&](char const* name) {
        std::error_code code;
        return stdfs::is_symlink(stdfs::symlink_status(folder / name, code));
    });
}

void keep_agent(AgentEntry const& entry, timespec read_at, fs::FileStamp const& spec,
    std::optional<fs::FileStamp> const& folder, AvatarStamp const& avatar)
{
    if (!folder || !fs::settled(spec, read_at) || !fs::settled(*folder, read_at)
        || (avatar && !fs::settled(avatar->second, read_at)) || !no_linked_avatar(entry.dir))
        return;
    auto& cache = agent_cache();
    std::lock_guard lock(cache.mutex);
    cache.agents.insert_or_assign(entry.dir.native(), KeptAgent {spec, *folder, avatar, entry});
}

} // namespace

namespace detail {

Error no_such_agent(std::string_view slug)
{
    return Error(fmt::format("no such agent: {}", slug), ErrorKind::NotFound);
}

void forget_agent(stdfs::path const& folder)
{
    auto& cache = agent_cache();
    std::lock_guard lock(cache.mutex);
    cache.agents.erase(folder.native());
}

} // namespace detail

LoadCounts load_counts()
{
    return LoadCounts {.looked_at = g_looked_at.load(), .parsed = g_parsed.load()};
}

std::optional<stdfs::path> avatar_file(stdfs::path const& folder)
{
    for (auto const* name : AVATAR_NAMES) {
        if (exists_entry(folder / name))
            return folder / name;
    }
    return std::nullopt;
}

namespace {

// The agent of a folder whose agent.toml was stamped at `read_at`; the stamps come before the
// reads: a file changed while it is read differs from them next time.
Result<AgentEntry> load_stamped(
    stdfs::path const& folder, timespec read_at, std::optional<fs::FileStamp> const& spec_stamp)
{
    g_looked_at.fetch_add(1, std::memory_order_relaxed);
    auto const folder_stamp = fs::stamp_of(folder);
    if (spec_stamp) {
        if (auto kept = kept_agent(folder, *spec_stamp, folder_stamp))
            return std::move(*kept);
    }
    auto text = QLM_TRY(fs::read_file(folder / config::AGENT_FILE_NAME));
    g_parsed.fetch_add(1, std::memory_order_relaxed);
    auto spec = QLM_TRY(toml::decode_document<config::AgentSpec>(text));
    AgentEntry entry;
    entry.slug = folder_name(folder);
    entry.spec = std::move(spec);
    entry.dir = folder;
    AvatarStamp avatar_stamp;
    bool avatar_read = true;
    if (auto avatar = avatar_file(folder)) {
        entry.has_avatar = true;
        // An avatar gone since it was found has no version, and the entry is not kept.
        if (auto stamp = fs::stamp_of(*avatar)) {
            entry.avatar_v = millis_since_epoch(stamp->modified);
            avatar_stamp.emplace(*avatar, *stamp);
        } else
            avatar_read = false;
    }
    if (spec_stamp && avatar_read)
        keep_agent(entry, read_at, *spec_stamp, folder_stamp, avatar_stamp);
    return entry;
}

} // namespace

Result<AgentEntry> load_from_folder(stdfs::path const& folder)
{
    auto const read_at = fs::stamp_clock_now();
    return load_stamped(folder, read_at, fs::stamp_of(folder / config::AGENT_FILE_NAME));
}

Result<AgentEntry> load_spec(config::DataPaths const& paths, std::string_view slug)
{
    auto s = util::slugify(slug);
    // An empty slug names no folder; the check keeps outside text out of the path.
    if (!config::is_valid_slug(s))
        return std::unexpected(no_such_agent(s));
    auto folder = QLM_TRY(config::agent_dir(paths, s));
    // One look at agent.toml tells both that the agent is there and whether the kept one holds.
    auto const read_at = fs::stamp_clock_now();
    auto spec_stamp = fs::stamp_of(folder / config::AGENT_FILE_NAME);
    if (!spec_stamp)
        return std::unexpected(no_such_agent(s));
    return load_stamped(folder, read_at, spec_stamp);
}

fs::FileLock lock_names(config::DataPaths const& paths)
{
    return fs::FileLock(config::agents_dir(paths));
}

fs::FileLock lock_agent(stdfs::path const& folder)
{
    return fs::FileLock(folder);
}

Result<fs::FileLock> lock_existing_agent(stdfs::path const& folder, std::string_view slug)
{
    auto lock = lock_agent(folder);
    if (!exists_entry(folder / config::AGENT_FILE_NAME))
        return std::unexpected(no_such_agent(slug));
    return lock;
}

LoadedAgents::LoadedAgents(
    config::DataPaths paths, std::optional<std::string> first, std::vector<std::string> others)
    : m_paths(std::move(paths))
{
    if (first)
        m_slugs.push_back(std::move(*first));
    for (auto& slug : others)
        m_slugs.push_back(std::move(slug));
}

std::optional<AgentEntry> LoadedAgents::next()
{
    while (m_next < m_slugs.size()) {
        if (auto entry = load_spec(m_paths, m_slugs[m_next++]))
            return std::move(*entry);
    }
    return std::nullopt;
}

LoadedAgents next_loaded_agent(
    config::DataPaths paths, std::optional<std::string> first, std::vector<std::string> others)
{
    return LoadedAgents(std::move(paths), std::move(first), std::move(others));
}

} // namespace qlm::agents
