/*
 * Keeps a process-wide map from chat id to streamed text, guarded by one mutex, and a separate
 * atomic change counter. begin creates an entry and returns the guard that owns its removal;
 * append, clear and get then look the entry up by id under the lock. Ending the guard goes through
 * remove, which also raises the counter, while begin, append and clear leave the counter alone.
 */
#include "core/live/live.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace qlm::live {

namespace {

// With is_transparent here and std::equal_to<> in the map, find takes a string_view without
// building a std::string for each lookup.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view> {}(text); }
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> texts;
};

// Never destroyed: a turn still running on its own thread when the process exits ends its live
// text after the exit has begun.
Registry& registry()
{
    static auto& instance = *new Registry;
    return instance;
}

std::atomic<std::uint64_t>& counter()
{
    static std::atomic<std::uint64_t> value {1};
    return value;
}

} // namespace

LiveGuard::LiveGuard(std::string chat_id)
    : m_chat_id(std::move(chat_id))
{
}

LiveGuard::LiveGuard(LiveGuard&& other) noexcept
    : m_chat_id(std::move(other.m_chat_id))
    , m_armed(std::exchange(other.m_armed, false))
{
}

LiveGuard& LiveGuard::operator=(LiveGuard&& other) noexcept
{
    if (this != &other) {
        release();
        m_chat_id = std::move(other.m_chat_id);
        m_armed = std::exchange(other.m_armed, false);
    }
    return *this;
}

LiveGuard::~LiveGuard()
{
    release();
}

void LiveGuard::release()
{
    if (std::exchange(m_armed, false))
        remove(m_chat_id);
}

LiveGuard begin(std::string_view chat_id)
{
    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        r.texts.insert_or_assign(std::string(chat_id), std::string());
    }
    return LiveGuard(std::string(chat_id));
}

void append(std::string_view chat_id, std::string_view piece)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto found = r.texts.find(chat_id); found != r.texts.end())
        found->second += piece;
}

void clear(std::string_view chat_id)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto found = r.texts.find(chat_id); found != r.texts.end())
        found->second.clear();
}

std::optional<std::string> get(std::string_view chat_id)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto found = r.texts.find(chat_id); found != r.texts.end())
        return found->second;
    return std::nullopt;
}

void remove(std::string_view chat_id)
{
    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        if (auto found = r.texts.find(chat_id); found != r.texts.end())
            r.texts.erase(found);
    }
    // Counted after the erase, so a reader that sees the new stamp no longer finds the removed
    // entry.
    bump_changes();
}

void bump_changes()
{
    counter().fetch_add(1);
}

std::uint64_t change_stamp()
{
    return counter().load();
}

} // namespace qlm::live
