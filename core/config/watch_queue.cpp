#include "core/config/watch_queue.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

namespace qlm::config {

namespace {

// Account folders with a queue at once; one more drops the registry's hold of another.
constexpr std::size_t QUEUED_FOLDERS = 16;
// Events an inbox holds for an owner that does not take them; past that it is told it lost some.
constexpr std::size_t INBOX_EVENTS = 4096;
// A read that leaves less room than one more event may have left events behind.
constexpr std::size_t EVENT_ROOM = sizeof(inotify_event) + NAME_MAX + 1;

std::atomic<std::uint64_t> queue_looks {0};

thread_local WatchQueue const* read_in_request = nullptr;

struct Queues {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<WatchQueue>> by_folder;
};

Queues& queues()
{
    // Never destroyed: files may still be read while the process exits.
    static auto* made = new Queues;
    return *made;
}

std::shared_ptr<WatchQueue> existing_queue(std::filesystem::path const& account_dir)
{
    auto& all = queues();
    std::lock_guard lock(all.mutex);
    auto found = all.by_folder.find(account_dir.native());
    return found == all.by_folder.end() ? nullptr : found->second;
}

} // namespace

std::shared_ptr<WatchQueue> WatchQueue::of_folder(std::filesystem::path const& account_dir)
{
    auto& all = queues();
    std::lock_guard lock(all.mutex);
    auto found = all.by_folder.find(account_dir.native());
    if (found != all.by_folder.end())
        return found->second;
    int const fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto made = std::shared_ptr<WatchQueue>(new WatchQueue(fd));
    if (all.by_folder.size() >= QUEUED_FOLDERS)
        all.by_folder.erase(all.by_folder.begin());
    all.by_folder.emplace(account_dir.native(), made);
    return made;
}

WatchQueue::WatchQueue(int fd)
    : m_fd(fd)
{
}

WatchQueue::~WatchQueue()
{
    ::close(m_fd);
}

int WatchQueue::add(std::shared_ptr<WatchInbox> const& inbox, std::filesystem::path const& path,
    std::uint32_t mask, std::optional<std::string> only_name)
{
    std::lock_guard lock(m_mutex);
    // Without IN_MASK_CREATE a second owner of the same file would replace the first one's mask.
    int const watch = ::inotify_add_watch(m_fd, path.c_str(), mask | IN_MASK_CREATE);
    if (watch < 0)
        return -1;
    m_owners.insert_or_assign(watch, Owner {inbox, std::move(only_name)});
    return watch;
}

void WatchQueue::remove(int watch)
{
    std::lock_guard lock(m_mutex);
    if (m_owners.erase(watch) > 0)
        ::inotify_rm_watch(m_fd, watch);
}

WatchTaken WatchQueue::take(WatchInbox& inbox)
{
    bool const read_already = read_in_request == this;
    if ((read_already || quiet())
        && inbox.m_delivered.load(std::memory_order_acquire) == inbox.m_taken.load(std::memory_order_acquire))
        return WatchTaken {.events = {}, .overflowed = false, .delivered = inbox.m_taken.load()};
    std::lock_guard lock(m_mutex);
    if (!read_already)
        read_events();
    WatchTaken taken {.events = std::exchange(inbox.m_events, {}),
        .overflowed = std::exchange(inbox.m_overflowed, false),
        .delivered = inbox.m_delivered.load()};
    inbox.m_taken.store(taken.delivered, std::memory_order_release);
    return taken;
}

bool WatchQueue::quiet() const
{
    queue_looks.fetch_add(1, std::memory_order_relaxed);
    pollfd look {.fd = m_fd, .events = POLLIN, .revents = 0};
    int ready = 0;
    do {
        ready = ::poll(&look, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // A read that took an event before the look may still be handing it out: seen as not quiet.
    return ready == 0 && !m_reading.load();
}

std::uint64_t WatchQueue::looks()
{
    return queue_looks.load(std::memory_order_relaxed);
}

void WatchQueue::read_events()
{
    // Left unset: a request with nothing changed finds the queue empty, and clearing 64 KiB for it
    // cost more than the read.
    alignas(inotify_event) std::array<char, 64 * 1024> buffer;
    m_reading.store(true);
    // Cleared once every event read was handed out.
    struct Done {
        std::atomic<bool>& reading;
        ~Done() { reading.store(false); }
    } const done {m_reading};
    for (;;) {
        queue_looks.fetch_add(1, std::memory_order_relaxed);
        auto const got = ::read(m_fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            inotify_event event {};
            std::memcpy(&event, buffer.data() + at, sizeof event);
            std::string_view name(buffer.data() + at + sizeof event, event.len);
            deliver(WatchEvent {event.wd, event.mask, std::string(name.substr(0, name.find('\0')))});
            at += sizeof event + event.len;
        }
        if (static_cast<std::size_t>(got) + EVENT_ROOM <= buffer.size())
            return;
    }
}

void WatchQueue::deliver(WatchEvent event)
{
    if (event.mask & IN_Q_OVERFLOW) {
        for (auto const& [watch, owner] : m_owners) {
            if (auto inbox = owner.inbox.lock()) {
                inbox->m_overflowed = true;
                inbox->m_delivered.fetch_add(1);
            }
        }
        return;
    }
    auto found = m_owners.find(event.watch);
    if (found == m_owners.end())
        return;
    auto inbox = found->second.inbox.lock();
    auto const& only = found->second.only_name;
    bool const other_entry = only && !event.name.empty() && event.name != *only;
    // The kernel dropped the watch: its number may come again for another file.
    if (event.mask & IN_IGNORED)
        m_owners.erase(found);
    if (!inbox || other_entry)
        return;
    if (inbox->m_events.size() >= INBOX_EVENTS) {
        inbox->m_overflowed = true;
        inbox->m_events.clear();
    } else {
        inbox->m_events.push_back(std::move(event));
    }
    inbox->m_delivered.fetch_add(1);
}

RequestRead::RequestRead(std::filesystem::path const& account_dir)
    : m_queue(existing_queue(account_dir))
    , m_outer(read_in_request)
{
    if (m_queue)
        read_in_request = m_queue.get();
}

RequestRead::~RequestRead()
{
    read_in_request = m_outer;
}

} // namespace qlm::config
