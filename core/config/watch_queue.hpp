#pragma once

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

// What the events of one owner's watches wait in until the owner takes them.
struct WatchInbox {
    std::vector<WatchEvent> events;
    // Events were lost (the kernel's queue or this inbox overflowed): whatever the owner keeps may
    // be out of date.
    bool overflowed = false;
    // Every event and loss handed to it since it was made, taken or not: an owner that kept
    // something as of one count knows it unchanged while the count stays, whoever took the events.
    std::uint64_t delivered = 0;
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
    // RequestRead of this queue, and hands over the inbox's events with its count as of now.
    WatchInbox take(WatchInbox& inbox);

    // How many times, in this process, a queue was read: what a request spends on it, for the tests
    // that hold it down.
    static std::uint64_t reads();

private:
    struct Owner {
        std::weak_ptr<WatchInbox> inbox;
        std::optional<std::string> only_name;
    };

    explicit WatchQueue(int fd);
    void read_events();
    void deliver(WatchEvent event);

    int m_fd;
    std::mutex m_mutex;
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
