#pragma once

#include "core/people/people.hpp"

#include <array>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qlm::people {

// What a sealed message body opened to, as a poll writes it: the compact JSON of its "agent",
// "agent_name", "model" and "text" members one after another, null for a missing one. A body
// that did not open, or opened to something other than one whole JSON value, has none.
struct OpenedBody {
    bool opened = false;
    std::string written;
    // Where "agent", "agent_name" and "model" end in `written`.
    std::array<std::size_t, 3> ends {};

    std::string_view agent() const { return piece(0, ends[0]); }
    std::string_view agent_name() const { return piece(ends[0], ends[1]); }
    std::string_view model() const { return piece(ends[1], ends[2]); }
    std::string_view text() const { return piece(ends[2], written.size()); }

private:
    std::string_view piece(std::size_t from, std::size_t to) const
    {
        return std::string_view(written).substr(from, to - from);
    }
};

// Bodies opened before, by name (the chat key's bytes, then the sealed text): a page polls the
// same chat every few seconds and each answer carries the same bodies again. Beyond `most_bytes`
// of names and written text the least recently used go first. Safe to share between threads;
// the lock is held only to look up and to keep, never while opening.
class OpenedBodies {
public:
    explicit OpenedBodies(std::size_t most_bytes);

    // The body of that name, none when none is kept.
    std::shared_ptr<OpenedBody const> find(std::string_view name);
    // Keeps it, unless one of that name is kept already or it alone is over the bound; gives it
    // back shared either way.
    std::shared_ptr<OpenedBody const> keep(std::string_view name, OpenedBody body);
    std::size_t kept_bytes();

private:
    struct Entry {
        std::string name;
        std::shared_ptr<OpenedBody const> body;
    };
    static std::size_t bytes_of(std::string_view name, OpenedBody const& body);

    std::mutex m_mutex;
    std::size_t m_most_bytes;
    std::size_t m_bytes = 0;
    // The most recently used first; the index's names are those of the entries.
    std::list<Entry> m_order;
    std::unordered_map<std::string_view, std::list<Entry>::iterator> m_index;
};

// The name under which the body sealed with that key is kept, in `out`.
void opened_body_name(std::string& out, Key const& chat_key, std::string_view sealed);
// The process's bodies, 4 MiB of them.
OpenedBodies& opened_bodies();

} // namespace qlm::people
