#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

// The locks of the chats of one database file, which every Store on that file shares.
namespace qlm::store::detail {

class ChatLocks {
public:
    // Waits until no other thread holds the chat; a thread that holds it already takes it again.
    void lock(std::string_view chat_id);
    void unlock(std::string_view chat_id);
    // Whether this thread holds the chat now.
    bool held_here(std::string_view chat_id) const;
    // How many threads wait for the chat now, for tests that wait on a writer being held up.
    std::size_t waiting(std::string_view chat_id) const;

private:
    struct Entry {
        std::condition_variable freed;
        std::thread::id owner;
        std::size_t depth = 0;
        std::size_t waiting = 0;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view> {}(text); }
    };

    mutable std::mutex m_mutex;
    // An entry lives while the chat is held or waited for.
    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> m_entries;
};

// The locks of the database at this path (made absolute and canonical as far as it exists).
std::shared_ptr<ChatLocks> chat_locks_of(std::string const& file_name);

} // namespace qlm::store::detail
