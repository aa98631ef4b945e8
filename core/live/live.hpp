#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The text of every reply being streamed, by chat id, for the pages that poll a chat while a turn
// runs; and the process-wide change counter that open pages poll to notice any change.
namespace qlm::live {

// Removes its chat's entry when it goes; move-only.
class LiveGuard {
public:
    explicit LiveGuard(std::string chat_id);
    LiveGuard(LiveGuard&& other) noexcept;
    LiveGuard& operator=(LiveGuard&& other) noexcept;
    LiveGuard(LiveGuard const&) = delete;
    LiveGuard& operator=(LiveGuard const&) = delete;
    ~LiveGuard();

    std::string const& chat_id() const { return m_chat_id; }

private:
    void release();

    std::string m_chat_id;
    bool m_armed = true;
};

// Starts the chat's entry with empty text, replacing one that is there. Call it as live::begin: with
// a std::string argument an unqualified call finds std::begin.
[[nodiscard]] LiveGuard begin(std::string_view chat_id);
// Both do nothing for a chat without an entry.
void append(std::string_view chat_id, std::string_view piece);
void clear(std::string_view chat_id);
// A copy of the chat's text; none when no reply is being streamed.
std::optional<std::string> get(std::string_view chat_id);
// Removes the entry when there is one, and in every case counts a change.
void remove(std::string_view chat_id);

// The change counter: 1 when the process starts, raised by one for each change.
void bump_changes();
std::uint64_t change_stamp();

} // namespace qlm::live
