#include "core/agents/agents.hpp"

#include "core/agents/kept.hpp"
#include "core/config/watch_queue.hpp"
#include "core/log/log.hpp"

#include <sys/inotify.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

namespace qlm::agents {

namespace stdfs = std::filesystem;
using detail::exists_entry;

namespace {

// What changes an agent: its folder's entries (agent.toml replaced, an avatar added) and the
// contents and times of the files in it.
constexpr std::uint32_t FOLDER_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY
    | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// What changes the set of agents: folders made, removed or renamed under agents/.
constexpr std::uint32_t ROOT_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB
    | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Account folders watched at once; one more drops the watch of another.
constexpr std::size_t WATCHED_ROOTS = 16;

bool is_link(stdfs::path const& path)
{
    std::error_code code;
    return stdfs::is_symlink(stdfs::symlink_status(path, code));
}

// One agents folder under an inotify watch in its account folder's queue: the agents as last
// listed, and the folders whose events since then ask for another look. A list with nothing
// changed reads the queue at most once and touches no agent's files.
class WatchedRoot {
public:
    static std::shared_ptr<WatchedRoot> create(stdfs::path root, stdfs::path const& account_dir)
    {
        auto queue = config::WatchQueue::of_folder(account_dir);
        if (!queue)
            return nullptr;
        auto inbox = std::make_shared<config::WatchInbox>();
        int watch = queue->add(inbox, root, ROOT_EVENTS);
        if (watch < 0)
            return nullptr;
        return std::shared_ptr<WatchedRoot>(
            new WatchedRoot(std::move(root), std::move(queue), std::move(inbox), watch));
    }

    WatchedRoot(WatchedRoot const&) = delete;
    WatchedRoot& operator=(WatchedRoot const&) = delete;
    ~WatchedRoot()
    {
        m_queue->remove(m_root_watch);
        for (auto const& [watch, name] : m_names)
            m_queue->remove(watch);
    }

    bool valid() const
    {
        std::lock_guard lock(m_mutex);
        return !m_broken;
    }

    // None once the folder itself went: the watch stands for nothing any more. With nothing
    // changed since the last list, the same list is handed out again, no agent copied.
    std::optional<AgentList> list()
    {
        std::lock_guard lock(m_mutex);
        drain();
        if (m_rescan)
            rescan();
        if (m_broken)
            return std::nullopt;
        bool changed = !m_list || !m_dirty.empty();
        // Removals first, so that a folder renamed inside agents/ is watched under its new name.
        for (auto const& name : m_dirty) {
            if (!exists_entry(m_root / name))
                remove(name);
        }
        for (auto const& name : m_dirty) {
            if (exists_entry(m_root / name))
                look_at(name);
        }
        m_dirty.clear();
        // Links can change what they point to without an event here. A look may drop the folder.
        auto const always = std::vector<std::string>(m_looked_at_always.begin(), m_looked_at_always.end());
        for (auto const& name : always) {
            look_at(name);
            changed = true;
        }
        if (changed) {
            auto agents = std::make_shared<std::vector<ListedAgent>>();
            agents->reserve(m_folders.size());
            for (auto const& [name, folder] : m_folders) {
                if (folder.agent)
                    agents->push_back(folder.agent);
            }
            m_list = std::move(agents);
        }
        return m_list;
    }

private:
    struct Folder {
        int watch = -1;
        bool always_look = false;
        ListedAgent agent;
    };

    WatchedRoot(stdfs::path root, std::shared_ptr<config::WatchQueue> queue,
        std::shared_ptr<config::WatchInbox> inbox, int watch)
        : m_root(std::move(root))
        , m_queue(std::move(queue))
        , m_inbox(std::move(inbox))
        , m_root_watch(watch)
    {
    }

    // Takes every event queued since the last list and marks the folders they name.
    void drain()
    {
        auto const taken = m_queue->take(*m_inbox);
        if (taken.overflowed)
            m_rescan = true;
        for (auto const& event : taken.events)
            take(event, event.name);
    }

    void take(config::WatchEvent const& event, std::string_view name)
    {
        if (event.watch == m_root_watch) {
            if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))
                m_broken = m_rescan = true;
            else if (!name.empty())
                m_dirty.emplace(name);
            return;
        }
        auto named = m_names.find(event.watch);
        if (named == m_names.end())
            return;
        m_dirty.insert(named->second);
        // The kernel dropped this watch (the folder went): a folder there again needs a new one.
        if (event.mask & IN_IGNORED) {
            if (auto folder = m_folders.find(named->second); folder != m_folders.end())
                folder->second.watch = -1;
            m_names.erase(named);
        }
    }

    void rescan()
    {
        m_rescan = false;
        for (auto const& [name, folder] : m_folders)
            m_dirty.insert(name);
        auto entries = sorted_entries(m_root);
        if (!entries) {
            m_broken = true;
            return;
        }
        for (auto const& entry : *entries)
            m_dirty.insert(entry.filename().native());
    }

    void remove(std::string const& name)
    {
        auto folder = m_folders.find(name);
        if (folder == m_folders.end())
            return;
        if (folder->second.watch >= 0) {
            m_names.erase(folder->second.watch);
            m_queue->remove(folder->second.watch);
        }
        detail::forget_agent(m_root / name);
        m_looked_at_always.erase(name);
        m_folders.erase(folder);
    }

    void look_at(std::string const& name)
    {
        auto const path = m_root / name;
        auto& folder = m_folders[name];
        // The watch comes before the look: whatever changes after it is an event for the next list.
        if (folder.watch < 0 && !folder.always_look) {
            int watch = m_queue->add(m_inbox, path, FOLDER_EVENTS);
            if (watch < 0 && (errno == ENOTDIR || errno == ENOENT)) {
                remove(name);
                return;
            }
            if (watch >= 0 && !m_names.contains(watch)) {
                folder.watch = watch;
                m_names.emplace(watch, name);
            } else {
                // Out of watches, or a second name of a file already watched: looked at every time.
                always_look(name, folder);
            }
        }
        folder.agent.reset();
        if (!exists_entry(path / config::AGENT_FILE_NAME))
            return;
        if (is_link(path / config::AGENT_FILE_NAME))
            always_look(name, folder);
        auto entry = load_from_folder(path);
        if (!entry) {
            log::warn(LOG_TARGET, "skipping agent at {}: {}", path.string(), entry.error().full_text());
            return;
        }
        folder.agent = std::make_shared<AgentEntry const>(std::move(*entry));
    }

    void always_look(std::string const& name, Folder& folder)
    {
        folder.always_look = true;
        m_looked_at_always.insert(name);
    }

    stdfs::path m_root;
    std::shared_ptr<config::WatchQueue> m_queue;
    std::shared_ptr<config::WatchInbox> m_inbox;
    int m_root_watch;
    mutable std::mutex m_mutex;
    std::map<std::string, Folder> m_folders; // byte order of the names
    std::unordered_map<int, std::string> m_names; // watch to folder name
    std::set<std::string> m_dirty;
    std::set<std::string> m_looked_at_always; // the folders with always_look
    AgentList m_list; // as last listed
    bool m_rescan = true;
    bool m_broken = false;
};

struct WatchedRoots {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<WatchedRoot>> by_account; // by account folder
};

WatchedRoots& watched_roots()
{
    // Never destroyed: agents may still be listed while the process exits.
    static auto* roots = new WatchedRoots;
    return *roots;
}

// The folder's watch; with `make`, a new one when it has none that stands.
std::shared_ptr<WatchedRoot> watched(config::DataPaths const& paths, bool make)
{
    auto& roots = watched_roots();
    std::lock_guard lock(roots.mutex);
    auto found = roots.by_account.find(paths.account_dir.native());
    if (found != roots.by_account.end() && found->second->valid())
        return found->second;
    if (!make)
        return nullptr;
    if (found != roots.by_account.end())
        roots.by_account.erase(found);
    auto made = WatchedRoot::create(config::agents_dir(paths), paths.account_dir);
    if (!made)
        return nullptr;
    if (roots.by_account.size() >= WATCHED_ROOTS)
        roots.by_account.erase(roots.by_account.begin());
    roots.by_account.emplace(paths.account_dir.native(), made);
    return made;
}

// Without a watch (none to be had): every folder looked at, through the kept agents' stamps.
Result<AgentList> list_by_looking(stdfs::path const& root)
{
    auto agents = std::make_shared<std::vector<ListedAgent>>();
    auto folders = QLM_TRY(sorted_entries(root));
    for (auto const& folder : folders) {
        std::error_code type_code;
        if (!stdfs::is_directory(folder, type_code) || !exists_entry(folder / config::AGENT_FILE_NAME))
            continue;
        auto entry = load_from_folder(folder);
        if (!entry) {
            log::warn(LOG_TARGET, "skipping agent at {}: {}", folder.string(), entry.error().full_text());
            continue;
        }
        agents->push_back(std::make_shared<AgentEntry const>(std::move(*entry)));
    }
    return AgentList(std::move(agents));
}

} // namespace

Result<AgentList> kept_agents(config::DataPaths const& paths)
{
    // A watched folder tells of its own removal through its watch, so a list of one asks nothing
    // else of the disk.
    if (auto watch = watched(paths, false)) {
        if (auto agents = watch->list())
            return std::move(*agents);
    }
    auto const root = config::agents_dir(paths);
    if (!exists_entry(root))
        return std::make_shared<std::vector<ListedAgent> const>();
    // A watch of a folder that went and came again is made anew once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto watch = watched(paths, true);
        if (!watch)
            break;
        if (auto agents = watch->list())
            return std::move(*agents);
    }
    return list_by_looking(root);
}

Result<std::vector<AgentEntry>> list_agents(config::DataPaths const& paths)
{
    auto const kept = QLM_TRY(kept_agents(paths));
    std::vector<AgentEntry> agents;
    agents.reserve(kept->size());
    for (auto const& agent : *kept)
        agents.push_back(*agent);
    return agents;
}

} // namespace qlm::agents
