#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// One inotify queue per account folder for the files read on every request (secrets.toml, the
// agents folder): a request reads it once, without waiting, and that read serves every cache of the
// folder. A cache trusts what it read only while no event of its watches came since; a queue the
// kernel overflowed tells every owner, which then looks again.
namespace qlm::config {

struct WatchEvent {
    int watch = -1;
    std::uint32_t mask = 0;
    // The entry of the watched folder it is about; empty for the folder itself.
    std::string name;
};

// The events of one owner's watches since it last took them.
struct WatchTaken {
    std::vector<WatchEvent> events;
    // Events were lost (the kernel's queue or the owner's inbox overflowed): whatever the owner
    // keeps may be out of date.
    bool overflowed = false;
    // Every event and loss handed to the owner since its inbox was made, taken or not: an owner
    // that kept something as of one count knows it unchanged while the count stays, whoever took
    // the events.
    std::uint64_t delivered = 0;
};

// Where the events of one owner's watches wait until the owner takes them.
class WatchInbox {
private:
    friend class WatchQueue;

    std::vector<WatchEvent> m_events;
    bool m_overflowed = false;
    std::atomic<std::uint64_t> m_delivered {0};
    // The count as of the last take: more than that are waiting.
    std::atomic<std::uint64_t> m_taken {0};
};

class WatchQueue {
public:
    // The queue of an account folder, made at its first use; none when inotify cannot be had.
    static std::shared_ptr<WatchQueue> of_folder(std::filesystem::path const& account_dir);

    WatchQueue(WatchQueue const&) = delete;
    WatchQueue& operator=(WatchQueue const&) = delete;
    ~WatchQueue();

    // The watch made, or -1 with errno set (EEXIST when this queue already watches that file:
    // each file has one owner). With `only_name`, the events of other entries are dropped.
    int add(std::shared_ptr<WatchInbox> const& inbox, std::filesystem::path const& path, std::uint32_t mask,
        std::optional<std::string> only_name = std::nullopt);
    void remove(int watch);

    // Reads what the kernel queued since the last read, unless this thread stands in a
    // RequestRead of this queue, and hands over the inbox's events with its count as of now. A
    // queue with nothing in it costs one look and no lock.
    WatchTaken take(WatchInbox& inbox);

    // How many times, in this process, a queue was looked at or read: what a request spends on it,
    // for the tests that hold it down.
    static std::uint64_t looks();

private:
    struct Owner {
        std::weak_ptr<WatchInbox> inbox;
        std::optional<std::string> only_name;
    };

    explicit WatchQueue(int fd);
    // Whether the kernel holds no event for this queue and no read is handing events out.
    bool quiet() const;
    void read_events();
    void deliver(WatchEvent event);

    int m_fd;
    std::mutex m_mutex;
    // Set from before a read of the kernel's queue until what it read was handed out.
    std::atomic<bool> m_reading {false};
    std::unordered_map<int, Owner> m_owners; // by watch
};

// While one stands on a thread, that thread's takes from the account folder's queue read nothing:
// for the rest of a request whose check read the queue after the request came, so that what
// changed before the request is seen by all of it, at one read.
class RequestRead {
public:
    explicit RequestRead(std::filesystem::path const& account_dir);
    RequestRead(RequestRead const&) = delete;
    RequestRead& operator=(RequestRead const&) = delete;
    ~RequestRead();

private:
    std::shared_ptr<WatchQueue> m_queue;
    WatchQueue const* m_outer;
};

} // namespace qlm::config
